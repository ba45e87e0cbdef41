// Torvelo.database.driver.meta.plonder: `Plonder`, the MySQL dialect of the
// metadata contract.
//
// A mixin without state: every operation reaches the server through its host
// driver's own members (`getConfig`, `query`, `fetchone`, `fetchall`) and
// keeps the column listings in the driver's cache `_fieldInfos`.
//
// Names written into statements are always quoted here: identifiers go in
// backticks with each backtick doubled, and the usage reports hand database
// and table names to the server as bound values.
#include <torvelo/kit.hpp>
#include <torvelo/sql.hpp>

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `MetaDataInterface`, `Str`, `Arr`,
// `Utils`, `Human`.
kit::Namespace imported;

// ---------------------------------------------------------------------------
// Neighbours
// ---------------------------------------------------------------------------

bool str_empty(nb::handle value) {
    // Looks `Str` up in `imported` at each call and turns the Python answer into a C++ bool; the
    // methods below use it to tell a usable database name from an absent one.
    return kit::truth(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("empty"))(value));
}

bool utils_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Utils")], KIT_NAME("empty"))(value));
}

nb::object disk_usage(nb::handle value, nb::handle unit) {
    return nb::getattr(imported[KIT_NAME("Human")], KIT_NAME("diskUsage"))(value, "unit"_a = unit);
}

// Passes no `master` argument, so the driver's own default decides which connection serves the
// statement; `fetchall_master` asks for the master explicitly.
nb::object fetchall(nb::handle self, nb::handle sql) {
    return nb::getattr(self, KIT_NAME("fetchall"))("sql"_a = sql);
}

// The default `bind` is a null handle, which is different from Python's None: when nothing is
// given, the keyword is left out of the call and the driver's own default applies.
nb::object fetchall_master(nb::handle self, nb::handle sql, nb::handle bind = nb::handle()) {
    nb::object fn = nb::getattr(self, KIT_NAME("fetchall"));
    if (bind.is_valid())
        return fn("sql"_a = sql, "bind"_a = bind, "master"_a = true);
    return fn("sql"_a = sql, "master"_a = true);
}

// The configured database: the setting "database", or its first item when
// it is a list or a tuple.
nb::object configured_database(nb::handle self) {
    nb::object db = nb::getattr(self, KIT_NAME("getConfig"))("database");
    // The setting may name several databases; the first one stands for the configured database. An
    // empty list or tuple has no item 0 and ends in an IndexError, which is why the usage reports
    // test the setting for emptiness before calling this.
    if (PyList_Check(db.ptr()) || PyTuple_Check(db.ptr()))
        return kit::owned(PySequence_GetItem(db.ptr(), 0));
    return db;
}

// ---------------------------------------------------------------------------
// Small pieces
// ---------------------------------------------------------------------------

bool is_collection(nb::handle value) {
    // Strings and dicts are deliberately not matched: a string is one name, not a sequence of
    // characters. A set is accepted, but its names then come out in no fixed order.
    PyObject *v = value.ptr();
    return PyList_Check(v) || PyTuple_Check(v) || PySet_Check(v);
}

// Uses the general item protocol, so a row need not be a plain dict. A missing column surfaces as
// the mapping's own Python error rather than as a null object.
nb::object item(nb::handle mapping, const char *key) {
    return kit::owned(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr()));
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    kit::check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}

bool text_equals(nb::handle value, const char *text) {
    return kit::equals(value, nb::str(text));
}

// `iter(value)`, with the interpreter's error for what cannot be iterated
// (none: "'NoneType' object is not iterable").
nb::object iterate(nb::handle value) { return kit::owned(PyObject_GetIter(value.ptr())); }

// Calls `f` with each item of `iterable`, in order.
template <typename F>
void each(nb::handle iterable, F &&f) {
    nb::object it = iterate(iterable);
    // PyIter_Next hands over a new reference. Stealing it into `entry` releases it at the end of
    // the turn, also when `f` throws.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        f(entry);
    }
    // PyIter_Next returns null both at the normal end and on failure, so the pending error has to
    // be checked here; without it a listing that broke off halfway would pass for a complete one.
    if (PyErr_Occurred())
        throw nb::python_error();
}

// Builds a new list, so callers can hold and extend the result without changing the list, tuple or
// set they were given.
nb::list as_list(nb::handle iterable) {
    return nb::borrow<nb::list>(kit::owned(PySequence_List(iterable.ptr())));
}

// The first value of a row (a listing with a single column).
nb::object first_value(nb::handle row) {
    // Fast path for plain dict rows: the first entry in insertion order is the first column. Other
    // row types, and an empty dict, go through `values()` below.
    if (PyDict_Check(row.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next gives borrowed references, so the value is borrowed into an owning object
        // before the row can go away.
        if (PyDict_Next(row.ptr(), &pos, &key, &value))
            return nb::borrow(value);
    }
    nb::object it = iterate(row.attr("values")());
    PyObject *first = PyIter_Next(it.ptr());
    if (!first) {
        if (PyErr_Occurred())
            throw nb::python_error();
        // A row without columns raises StopIteration, as `next(iter(row.values()))` would in
        // Python.
        PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    return nb::steal(first);
}

// `name` as a MySQL quoted identifier: in backticks, each backtick doubled.
std::string quote_identifier(const std::string &name) {
    std::string out;
    // Room for the name and its two outer quotes; a name with backticks inside grows beyond that.
    // For example, a`b becomes `a``b`.
    out.reserve(name.size() + 2);
    out.push_back('`');
    // Going byte by byte is sound for UTF-8, because the bytes of a multi-byte character are all
    // 0x80 or above and so never equal a backtick.
    for (char c : name) {
        out.push_back(c);
        if (c == '`')
            out.push_back('`');
    }
    out.push_back('`');
    return out;
}

// UTF-8 of a text; a lone surrogate (a name decoded from the file system)
// passes through, as `from_utf8` takes it back.
std::string utf8(nb::handle text) {
    nb::object bytes = kit::owned(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    // The length is passed explicitly, so a NUL character inside the text does not cut the string
    // short.
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

nb::str from_utf8(const std::string &text) {
    return nb::borrow<nb::str>(kit::owned(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(),
                                                              "surrogatepass")));
}

// A table name split into its dotted parts. Each part is either written
// plainly (no backtick in it) or already quoted in backticks, a doubled
// backtick standing for one; the quotes are taken off. Anything else (an
// unclosed quote, a backtick inside a plain part, text after a closing
// quote) is refused.
std::vector<std::string> identifier_parts(nb::handle name) {
    // Scans the UTF-8 bytes, where a dot or backtick can't occur inside a multi-byte character.
    // For example, shop.orders gives "shop" and "orders", while `a.b`.c gives "a.b" and "c", since
    // a dot inside quotes belongs to the name.
    const std::string text = utf8(name);
    std::vector<std::string> parts;
    std::string part;
    size_t i = 0, n = text.size();
    // Always throws, and the scanner relies on that: the statements after each call assume that
    // the rejected case is gone. The message carries the repr of the name, so odd characters stay
    // visible.
    auto refuse = [&]() {
        nb::object message = kit::concat(nb::str("表名格式错误，无法作为数据表标识："),
                                          kit::owned(PyObject_Repr(name.ptr())));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    };
    // One turn reads one part and the dot after it. The end is tested after the part is stored, so
    // an empty name gives one empty part and a trailing dot gives an empty last part.
    for (;;) {
        part.clear();
        if (i < n && text[i] == '`') {
            ++i;
            for (;;) {
                if (i >= n)
                    refuse();
                if (text[i] == '`') {
                    // The look-ahead separates a doubled backtick, which adds one backtick to the
                    // part and continues, from a single one, which closes the quote. The bound
                    // check comes first because the closing quote may be the last byte.
                    if (i + 1 < n && text[i + 1] == '`') {
                        part.push_back('`');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                part.push_back(text[i++]);
            }
            // After a closing quote the name must end or go on with a dot; `a`b is refused here.
            if (i < n && text[i] != '.')
                refuse();
        } else {
            while (i < n && text[i] != '.') {
                if (text[i] == '`')
                    refuse();
                part.push_back(text[i++]);
            }
        }
        parts.push_back(part);
        if (i >= n)
            break;
        ++i; // the "."
    }
    return parts;
}

// "?,?,..." for `count` bound values.
std::string placeholders(size_t count) {
    // A count of 3 gives "?,?,?". The count must equal the number of values bound for the list, so
    // callers take both from the same list of names.
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out.push_back(',');
        out.push_back('?');
    }
    return out;
}

// Turns the sizes of each record into text for people, in place; `unit`
// false (the value itself) leaves them as the server gave them. A size the
// server leaves empty (a view) counts as 0.
void format_usage(nb::handle records, nb::handle unit) {
    // Compares identity with False, not truth, so another falsy unit such as 0 or None still goes
    // to the conversion. On this early return the record counts stay untouched too, including
    // None.
    if (unit.ptr() == Py_False)
        return;
    // These keys, and "records" below, must match the column aliases in both usage statements; a
    // renamed alias would make the item lookup fail.
    static const char *const sizes[] = {"data_usage", "index_usage", "free_usage"};
    each(records, [&](nb::handle record) {
        nb::object count = item(record, "records");
        // MySQL returns SUM over integer columns as a decimal, so the row count is turned into a
        // plain int; None, as for a schema holding nothing but views, becomes 0.
        set_item(record, nb::str("records"),
                 count.is_none() ? nb::object(nb::int_(0)) : kit::owned(PyNumber_Long(count.ptr())));
        for (const char *key : sizes) {
            nb::object size = item(record, key);
            set_item(record, nb::str(key), disk_usage(size.is_none() ? nb::object(nb::int_(0)) : size, unit));
        }
    });
}

// With `single` set the records must not be empty, since item 0 is taken unchecked; both callers
// return None for an empty result before they get here.
nb::object first_or_all(nb::handle records, bool single) {
    if (single)
        return kit::owned(PySequence_GetItem(records.ptr(), 0));
    return nb::borrow(records);
}

// ---------------------------------------------------------------------------
// Catalogue
// ---------------------------------------------------------------------------

nb::object get_version(nb::handle self) {
    nb::object row = nb::getattr(self, KIT_NAME("fetchone"))(
        "sql"_a = "SELECT VERSION() as version", "master"_a = true);
    // "version" is the alias given in the statement, which keeps the key independent of how the
    // server would title the VERSION() column.
    return kit::result_str(item(row, "version"));
}

nb::list get_databases(nb::handle self, nb::handle exclude) {
    static const char *const system[] = {"sys", "information_schema", "mysql", "performance_schema"};
    nb::object rows = fetchall_master(self, nb::str("SHOW DATABASES"));
    nb::list names;
    // No rows, or a result the helper counts as empty, gives an empty list instead of an error
    // from iterating over it.
    if (utils_empty(rows))
        return names;
    bool drop = kit::truth(exclude);
    each(rows, [&](nb::handle row) {
        nb::object name = item(row, "Database");
        // The `return` inside this loop leaves the lambda, not `get_databases`: it skips the
        // current row and `each` moves on to the next. With `exclude` false the system names are
        // kept.
        if (drop)
            for (const char *s : system)
                if (text_equals(name, s))
                    return;
        names.append(name);
    });
    return names;
}

nb::list get_tables(nb::handle self, nb::handle db_name, nb::handle prefix, nb::handle exclude) {
    // Three states: 1 to prefix, 0 not to, and -1 for None, which is settled further down once it
    // is known how many databases were asked for.
    int prefixing = prefix.is_none() ? -1 : (kit::truth(prefix) ? 1 : 0);
    nb::list databases;
    bool several;
    // Tests for True itself. False, None and an empty string reach the last branch and mean the
    // configured database.
    if (db_name.ptr() == Py_True) {
        // Called through the driver object rather than directly, so a driver class that overrides
        // `getDatabases` is respected. `exclude` has an effect in this branch alone.
        databases = as_list(nb::getattr(self, KIT_NAME("getDatabases"))("exclude"_a = exclude));
        several = true;
    } else if (is_collection(db_name)) {
        databases = as_list(db_name);
        several = true;
    } else if (PyUnicode_Check(db_name.ptr()) && !str_empty(db_name)) {
        databases.append(db_name);
        several = false;
    } else {
        databases.append(configured_database(self));
        several = false;
    }
    nb::list tables;
    if (nb::len(databases) == 0)
        return tables;
    // Automatic prefixing follows the form of the request, not the number of names: ["shop"] gives
    // "shop.orders", while "shop" gives "orders". Without the prefix, equal table names from
    // different databases could not be told apart.
    if (prefixing < 0)
        prefixing = several ? 1 : 0;
    for (nb::handle db : databases) {
        nb::str db_text = nb::str(db);
        // An identifier cannot be sent as a bound value in this statement, so the name is quoted
        // into the text. The whole name counts as one identifier, dots included.
        nb::str sql = from_utf8("SHOW TABLES FROM " + quote_identifier(utf8(db_text)));
        // Remembers the error object present before the statement. Comparing identity afterwards
        // shows whether this statement recorded a new one, so a leftover from an earlier query
        // isn't raised again.
        nb::object before = nb::getattr(self, KIT_NAME("_error"), nb::none());
        nb::object rows = fetchall(self, sql);
        if (rows.is_none()) {
            // The statement failed (an unknown database): the server's
            // error, which the driver recorded, is the answer.
            nb::object error = nb::getattr(self, KIT_NAME("_error"), nb::none());
            if (!error.is(before) && PyExceptionInstance_Check(error.ptr()))
                kit::raise_recorded(self, "数据库连接失败");
            // None without a newly recorded error: this database contributes no tables and the
            // loop goes on with the next.
            continue;
        }
        each(rows, [&](nb::handle row) {
            // The heading of this column contains the database name (Tables_in_shop), so the value
            // is taken by position, not by key.
            nb::object table = first_value(row);
            if (prefixing)
                tables.append(kit::concat(kit::concat(db_text, nb::str(".")), nb::str(table)));
            else
                tables.append(table);
        });
    }
    return tables;
}

// Maps one row of SHOW FULL COLUMNS to the neutral field record. The flags compare whole texts:
// "NO" under Null gives notnull true, "PRI" under Key gives primary true, and the default goes
// through the driver's `toFieldType` together with the column type.
nb::dict field_info(nb::handle self, nb::handle row) {
    nb::object type = item(row, "Type");
    nb::dict info;
    info["name"] = item(row, "Field");
    info["type"] = type;
    info["notnull"] = nb::bool_(text_equals(item(row, "Null"), "NO"));
    info["default"] = nb::getattr(self, KIT_NAME("toFieldType"))(type, item(row, "Default"));
    info["primary"] = nb::bool_(text_equals(item(row, "Key"), "PRI"));
    info["autoinc"] = nb::bool_(text_equals(item(row, "Extra"), "auto_increment"));
    info["comment"] = item(row, "Comment");
    return info;
}

nb::object get_fields(nb::handle self, nb::handle table_name, nb::handle force) {
    kit::arg_str(table_name, "tableName");
    if (table_name.is_none())
        kit::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    std::vector<std::string> parts = identifier_parts(table_name);
    // A bare name is completed with the configured database, so with "shop" configured both orders
    // and shop.orders lead to `shop`.`orders` and share one cache entry. The configured name is
    // inserted as one part, so a dot in it does not split it.
    if (parts.size() == 1) {
        nb::object db = configured_database(self);
        if (!str_empty(db))
            parts.insert(parts.begin(), utf8(nb::str(db)));
    }
    std::string quoted;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            quoted.push_back('.');
        quoted += quote_identifier(parts[i]);
    }
    // This quoted text serves twice, as the cache key and as the table reference in the statement.
    // Taking the parts apart and quoting them again gives plain and quoted spellings the same key.
    nb::str key = from_utf8(quoted);

    nb::object cache = nb::getattr(self, KIT_NAME("_fieldInfos"));
    nb::object arr = imported[KIT_NAME("Arr")];
    // `force` skips the lookup but not the store below, so a forced read also refreshes the cached
    // listing.
    if (!kit::truth(force) && kit::truth(nb::getattr(arr, KIT_NAME("inIgnoreCase"))(key, cache)))
        return kit::result_dict(nb::getattr(arr, KIT_NAME("getIgnoreCase"))(cache, key));

    nb::object rows = nb::getattr(self, KIT_NAME("query"))(kit::concat(nb::str("SHOW FULL COLUMNS FROM "), key));
    nb::dict fields;
    // An empty result returns before the store, so it is not remembered and the next call asks the
    // server again.
    if (utils_empty(rows))
        return fields;
    each(rows, [&](nb::handle row) {
        nb::dict info = field_info(self, row);
        fields[info["name"]] = info;
    });
    // The cache is given the very dict that is returned, so a caller that wants to alter the
    // listing should copy it first.
    set_item(cache, key, fields);
    return fields;
}

// ---------------------------------------------------------------------------
// Usage statistics
// ---------------------------------------------------------------------------

nb::object get_db_usage(nb::handle self, nb::handle db_name, nb::handle unit) {
    nb::list names;
    bool single = false;
    // A bool selects databases by listing them and is itself the `exclude` flag: True leaves the
    // system databases out, False includes them.
    if (PyBool_Check(db_name.ptr())) {
        names = as_list(nb::getattr(self, KIT_NAME("getDatabases"))("exclude"_a = db_name));
    } else if (is_collection(db_name)) {
        names = as_list(db_name);
    } else if (PyUnicode_Check(db_name.ptr()) && !str_empty(db_name)) {
        // A database named as text: that one database, as one record.
        names.append(db_name);
        single = true;
    }
    // Falls back to the configured database when nothing was named. The setting is tested before
    // `configured_database` runs, because that would fail on an empty list.
    if (nb::len(names) == 0 && str_empty(db_name) &&
        !utils_empty(nb::getattr(self, KIT_NAME("getConfig"))("database"))) {
        names.append(configured_database(self));
        single = true;
    }
    // Without a name the statement would contain "IN ()", which MySQL rejects, so the answer is
    // None before any query is sent.
    if (nb::len(names) == 0)
        return nb::none();

    // One value per placeholder, in the same order; both come from `names`, which must not change
    // between here and the statement.
    nb::list bind;
    for (nb::handle name : names)
        bind.append(nb::str(name));
    std::string sql =
        "SELECT TABLE_SCHEMA AS `database`,COUNT(TABLE_NAME) AS `tables`, SUM(TABLE_ROWS) AS `records`,"
        "SUM(DATA_LENGTH) AS `data_usage`,SUM(INDEX_LENGTH) AS `index_usage`,SUM(DATA_FREE) AS `free_usage` "
        "FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA IN (" +
        placeholders(names.size()) + ") GROUP BY TABLE_SCHEMA";
    // A database without tables has no row in INFORMATION_SCHEMA.TABLES and so no group: it is
    // missing from the list, or gives None if it was the one asked for.
    nb::object records = fetchall_master(self, from_utf8(sql), bind);
    if (utils_empty(records))
        return nb::none();
    format_usage(records, unit);
    return first_or_all(records, single);
}

nb::object get_tables_usage(nb::handle self, nb::handle table_name, nb::handle db_name,
                            nb::handle unit, nb::handle exclude) {
    nb::object tables;
    bool single = false;
    if (PyUnicode_Check(table_name.ptr())) {
        // A comma makes the text a list of names, and the result is then a list of records even if
        // one table matches. A text without a comma sets `single` and gives one record.
        int has_comma = kit::check(PyUnicode_Contains(table_name.ptr(), nb::str(",").ptr()));
        if (has_comma) {
            tables = kit::owned(PyUnicode_Split(table_name.ptr(), nb::str(",").ptr(), -1));
        } else {
            tables = nb::list();
            nb::borrow<nb::list>(tables).append(table_name);
            single = true;
        }
    } else if (is_collection(table_name)) {
        tables = as_list(table_name);
    }

    nb::object db = nb::borrow(db_name);
    // An explicit `db_name` wins over the setting. A dotted table name further down can still
    // replace either one.
    if (str_empty(db_name) && !utils_empty(nb::getattr(self, KIT_NAME("getConfig"))("database")))
        db = configured_database(self);

    // Reached when no table was named. The listing tells whether there is anything to report; the
    // statement below then covers the schema without a name filter.
    if (!tables.is_valid())
        tables = nb::getattr(self, KIT_NAME("getTables"))("dbName"_a = db_name, "exclude"_a = exclude);
    if (utils_empty(tables))
        return nb::none();

    nb::list names;
    nb::object append = nb::getattr(imported[KIT_NAME("Arr")], KIT_NAME("appendIgnoreCase"));
    each(tables, [&](nb::handle entry) {
        // Stripping makes "orders, items" work, since the split at the comma leaves " items" with
        // its leading space.
        nb::str text = kit::strip(nb::str(entry));
        nb::object table = text;
        // "shop.orders" sets `db` to "shop" and `table` to "orders". `db` is shared by the whole
        // request, because the statement compares against one schema, so the last prefix seen
        // applies to all names.
        if (kit::check(PyUnicode_Contains(text.ptr(), nb::str(".").ptr()))) {
            nb::object pieces = kit::owned(PyUnicode_Split(text.ptr(), nb::str(".").ptr(), -1));
            // More than one dot is an error, worded like Python's own message for unpacking into
            // two names.
            if (PyList_GET_SIZE(pieces.ptr()) > 2)
                kit::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t) 2);
            // PyList_GET_ITEM returns a borrowed reference; `db` and `table` take their own
            // because `pieces` is released at the end of this block.
            db = nb::borrow(PyList_GET_ITEM(pieces.ptr(), 0));
            table = nb::borrow(PyList_GET_ITEM(pieces.ptr(), 1));
        }
        append(names, table);
    });

    nb::list bind;
    // The schema is bound first because its placeholder stands before the IN list; the table names
    // must follow in the order of `names`.
    bind.append(nb::str(db));
    std::string filter;
    if (!utils_empty(table_name)) {
        // Counted from `names`, not from `tables`, so the placeholders match the values bound in
        // the next loop whatever the append helper did with repeated names. Two names give " AND
        // TABLE_NAME IN (?,?)".
        filter = " AND TABLE_NAME IN (" + placeholders(nb::len(names)) + ")";
        for (nb::handle name : names)
            bind.append(nb::str(name));
    }
    std::string sql =
        "SELECT TABLE_SCHEMA AS `database`,TABLE_NAME AS `table`,TABLE_ROWS AS `records`,"
        "DATA_LENGTH AS `data_usage`,INDEX_LENGTH AS `index_usage`,DATA_FREE AS `free_usage` "
        "FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA=? " + filter;
    nb::object records = fetchall_master(self, from_utf8(sql), bind);
    if (utils_empty(records))
        return nb::none();
    format_usage(records, unit);
    return first_or_all(records, single);
}

constexpr const char *UNIT_DOC = ":param unit: 显示单位，可选值：KB，MB，GB，True（自动）,False不转换\n";

} // namespace

NB_MODULE(plonder, m) {
    m.doc() = "MySQL数据库元信息";
    imported.bind(m);
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("MetaDataInterface") = kit::import_relative(m, ".velisk").attr("MetaDataInterface");
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Str", "Arr", "Utils", "Human"})
        m.attr(name) = helper.attr(name);

    // Marks an argument as accepting None. nanobind would otherwise be free to reject it, whereas
    // here None has a meaning: the configured database, automatic prefixing, or no table filter.
    auto arg = [](const char *name) { return nb::arg(name).none(); };
    // Static, because the class definition below receives a bare pointer from `c_str()`; the text
    // stays valid for as long as the module is in use.
    static const std::string db_usage_doc =
        std::string("获取数据库使用容量大小\n"
                    ":param dbName: 数据库名称，str|list|tuple查询指定数据库，bool查询所有数据库，"
                    "None=获取配置文件的database\n") +
        UNIT_DOC +
        ":return: dict|list|None\n"
        "    database: 数据库名\n    tables: 数据表数量\n    records: 表记录数量\n"
        "    data_usage: 数据容量\n    index_usage: 索引容量\n    free_usage: 碎片占用容量";
    static const std::string tables_usage_doc =
        std::string("查看表容量大小，多表时只能查询同一数据库\n"
                    ":param tableName: 指定查询的表名\n"
                    ":param dbName: 指定数据库名称，None获取当前配置中的数据库，str指定数据库名称\n") +
        UNIT_DOC +
        ":param exclude: 是否过滤系统数据表,默认值：True\n"
        ":return: dict|list|None\n"
        "    database: 数据库名\n    table: 表名\n    records: 表记录数量\n"
        "    data_usage: 数据容量\n    index_usage: 索引容量\n    free_usage: 碎片占用容量";

    // The Python-visible names and defaults are fixed here. The C++ functions call one another
    // through `self` by these names and keywords ("getDatabases" with "exclude", "getTables" with
    // "dbName"), so a rename has to be made in both places.
    kit::Class(m, "Plonder", nb::make_tuple(m.attr("MetaDataInterface")), kit::abc_meta())
        .method("getVersion", get_version, nb::sig("def getVersion(self) -> str"),
                "查看数据库版本\n:return: str")
        .method("getDatabases", get_databases, arg("exclude") = true,
                nb::sig("def getDatabases(self, exclude: bool = True) -> list"),
                "获取所有数据库信息\n:param exclude: 是否过滤系统数据库\n:return: list")
        .method("getDbUsage", get_db_usage, arg("dbName") = nb::none(), arg("unit") = true,
                nb::sig("def getDbUsage(self, dbName=None, unit=True)"), db_usage_doc.c_str())
        .method("getTables", get_tables, arg("dbName") = nb::none(), arg("prefix") = nb::none(),
                arg("exclude") = true,
                nb::sig("def getTables(self, dbName=None, prefix=None, exclude: bool = True)"),
                "获取数据库所有表名\n"
                ":param dbName: 指定数据库名称，None获取当前配置中的数据库，True获取所有数据库表，str指定数据库\n"
                ":param prefix: 是否添加数据库前缀，None自动，True添加，False不添加\n"
                ":param exclude: 是否过滤系统数据表,默认值：True\n"
                ":return: list")
        .method("getTablesUsage", get_tables_usage, arg("tableName") = nb::none(),
                arg("dbName") = nb::none(), arg("unit") = true, arg("exclude") = true,
                nb::sig("def getTablesUsage(self, tableName=None, dbName=None, unit=True, exclude: bool = True)"),
                tables_usage_doc.c_str())
        .method("getFields", get_fields, arg("tableName"), arg("force") = false,
                nb::sig("def getFields(self, tableName: str, force: bool = False) -> dict"),
                "获取数据表原生字段信息，读取后缓存记录\n:param tableName: 表名\n:param force: 是否强制读取\n"
                ":return: dict")
        .finish();
}
