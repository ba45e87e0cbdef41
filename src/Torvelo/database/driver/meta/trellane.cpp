// Torvelo.database.driver.meta.trellane: `Trellane`, the SQLite metadata
// mixin.
//
// Composed into the SQLite driver (`Fennory(BaseDriver, Trellane,
// Quenward)`), so `self` is the driver: every statement runs through the
// driver's statement interface (`fetchone`, `fetchall`, `query`, `value`,
// `column`) on its current connection. The only state touched is the
// driver's column cache `_fieldInfos`, keyed by the table name as the caller
// wrote it. Names written into statements are quoted identifiers (backticks,
// each backtick inside doubled).
//
// A database whose link cannot be opened has nothing to report: every report
// then gives none, as the statements do (the driver's last error says why),
// and `getVersion` raises that error; never an empty list or mapping, which
// would describe an empty database.
#include <torvelo/kit.hpp>
#include <torvelo/sql.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `MetaDataInterface`, `Str`, `Arr`,
// `Utils`, `Human`.
kit::Namespace imported;

nb::object helper(const char *cls, nb::handle operation) {
    return nb::getattr(imported[nb::str(cls)], operation);
}

bool utils_empty(nb::handle value) {
    return kit::truth(helper("Utils", KIT_NAME("empty"))(value));
}

nb::object disk_usage(nb::handle size, nb::handle unit) {
    return helper("Human", KIT_NAME("diskUsage"))(size, "unit"_a = unit);
}

nb::object item(nb::handle mapping, const char *key) {
    return kit::owned(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr()));
}

bool is_collection(nb::handle value) {
    PyObject *v = value.ptr();
    return PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v);
}

nb::list as_list(nb::handle iterable) { return nb::borrow<nb::list>(kit::owned(PySequence_List(iterable.ptr()))); }

// The text form of `name` with each backtick doubled: the inside of a
// quoted identifier.
nb::str quoted_inside(nb::handle name) {
    nb::str text(name);
    return nb::borrow<nb::str>(text.attr("replace")("`", "``"));
}

nb::str join(std::initializer_list<nb::handle> pieces) {
    nb::list parts;
    for (nb::handle piece : pieces)
        parts.append(piece);
    return nb::borrow<nb::str>(kit::owned(PyUnicode_Join(nb::str("").ptr(), parts.ptr())));
}

// Whether the driver's link could not be opened: after a statement that
// failed, the driver has no current link.
bool unopened(nb::handle self) { return nb::getattr(self, KIT_NAME("_linkID"), nb::none()).is_none(); }

// ---------------------------------------------------------------------------
// Catalogue
// ---------------------------------------------------------------------------

nb::object get_version(nb::handle self) {
    nb::object row = self.attr("fetchone")("sql"_a = "SELECT SQLITE_VERSION() as version",
                                           "master"_a = true);
    // The statement found no link to run on: why it could not be opened is
    // the answer, not a missing row.
    if (row.is_none() && unopened(self))
        kit::raise_unopened(self);
    return kit::result_str(item(row, "version"));
}

nb::object get_databases(nb::handle self, nb::handle) {
    return kit::result_list(
        self.attr("fetchall")("sql"_a = "PRAGMA database_list", "master"_a = true));
}

nb::object get_tables(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object names = self.attr("column")(
        "query"_a = "SELECT `name` FROM `sqlite_master` WHERE type='table' "
                    "UNION ALL SELECT name FROM sqlite_temp_master "
                    "WHERE type='table' ORDER BY name",
        "column"_a = "name");
    if (nb::len(names) == 0 && unopened(self))
        return nb::none();
    nb::str internal("sqlite_sequence");
    nb::list tables;
    for (nb::handle name : names) {
        // Every table has a name: none means the rows were no mappings (an
        // in-memory database hands out tuples), which this report cannot read.
        if (name.is_none())
            kit::raise(PyExc_TypeError, "table names are read from rows as mappings, got rows "
                                        "without a name (an in-memory database gives tuples)");
        if (!kit::equals(name, internal))
            tables.append(name);
    }
    return tables;
}

// One column of `PRAGMA table_info` as a FieldInfo.
nb::dict field_info(nb::handle self, nb::handle row) {
    nb::object one = nb::int_(1);
    nb::object type = item(row, "type");
    nb::object is_key = nb::bool_(kit::equals(item(row, "pk"), one));
    nb::dict info;
    info["name"] = item(row, "name");
    info["type"] = type;
    info["notnull"] = nb::bool_(kit::equals(item(row, "notnull"), one));
    info["default"] = self.attr("toFieldType")(type, item(row, "dflt_value"));
    info["primary"] = is_key;
    info["autoinc"] = is_key;
    info["comment"] = nb::str("");
    return info;
}

nb::object get_fields(nb::handle self, nb::handle table, nb::handle force) {
    kit::arg_str(table, "tableName");
    nb::object cache = nb::getattr(self, KIT_NAME("_fieldInfos"));
    if (!kit::truth(force) &&
        kit::truth(helper("Arr", KIT_NAME("inIgnoreCase"))(table, cache)))
        return kit::result_dict(helper("Arr", KIT_NAME("getIgnoreCase"))(cache, table));

    nb::str sql = join({nb::str("PRAGMA table_info ( `"), quoted_inside(table), nb::str("` )")});
    nb::object rows = self.attr("query")(sql);
    if (rows.is_none() && unopened(self))
        return nb::none();
    nb::dict fields;
    if (!utils_empty(rows)) {
        for (nb::handle row : rows)
            fields[item(row, "name")] = field_info(self, row);
        kit::check(PyObject_SetItem(cache.ptr(), table.ptr(), fields.ptr()));
    }
    return fields;
}

// ---------------------------------------------------------------------------
// Usage statistics
// ---------------------------------------------------------------------------

nb::object value_of(nb::handle self, nb::handle sql, const char *field) {
    return self.attr("value")("query"_a = sql, "field"_a = field, "default"_a = 0);
}

// The database names a usage report covers: the given ones, "main" (none)
// or every database of the connection (true or false); none for anything
// else.
nb::list chosen_databases(nb::handle self, nb::handle db_name) {
    PyObject *v = db_name.ptr();
    if (is_collection(db_name))
        return as_list(db_name);
    if (PyUnicode_Check(v)) {
        nb::list names;
        names.append(db_name);
        return names;
    }
    nb::list names;
    if (!db_name.is_none() && !PyBool_Check(v))
        return names;
    nb::object rows = self.attr("getDatabases")();
    if (utils_empty(rows))
        return names;
    nb::str main("main");
    for (nb::handle row : rows) {
        nb::object name = item(row, "name");
        if (!db_name.is_none() || kit::equals(name, main))
            names.append(name);
    }
    return names;
}

nb::object get_db_usage(nb::handle self, nb::handle db_name, nb::handle unit) {
    nb::list names = chosen_databases(self, db_name);
    if (names.size() == 0)
        return nb::none();
    nb::list records;
    for (nb::handle name : names) {
        nb::object tables = self.attr("getTables")(name);
        if (tables.is_none())
            return nb::none();
        nb::object total = nb::int_(0);
        for (nb::handle table : tables) {
            nb::str sql = join({nb::str("SELECT COUNT(*) AS `records` FROM `"),
                                quoted_inside(table), nb::str("`")});
            nb::object count = value_of(self, sql, "records");
            total = kit::owned(PyNumber_Add(total.ptr(), count.ptr()));
        }
        nb::str schema = quoted_inside(name);
        nb::object page_size = value_of(
            self, join({nb::str("PRAGMA `"), schema, nb::str("`.page_size")}), "page_size");
        nb::object page_count = value_of(
            self, join({nb::str("PRAGMA `"), schema, nb::str("`.page_count")}), "page_count");
        nb::object size = kit::owned(PyNumber_Multiply(page_size.ptr(), page_count.ptr()));
        nb::object zero = nb::int_(0);

        nb::dict record;
        record["database"] = name;
        Py_ssize_t count = PyObject_Length(tables.ptr());
        if (count < 0)
            throw nb::python_error();
        record["tables"] = nb::int_(count);
        record["records"] = total;
        record["data_usage"] = disk_usage(size, unit);
        record["index_usage"] = disk_usage(zero, unit);
        record["free_usage"] = disk_usage(zero, unit);
        records.append(record);
    }
    return records;
}

nb::object get_tables_usage(nb::handle self, nb::handle table_name, nb::handle db_name,
                            nb::handle unit, nb::handle exclude) {
    // 1. The requested names; one text without "," asks for one record.
    nb::list names;
    bool single = false;
    if (PyUnicode_Check(table_name.ptr())) {
        nb::str comma(",");
        int has_comma = kit::check(PyUnicode_Contains(table_name.ptr(), comma.ptr()));
        if (has_comma)
            names = nb::borrow<nb::list>(kit::owned(PyUnicode_Split(table_name.ptr(), comma.ptr(), -1)));
        else {
            names.append(table_name);
            single = true;
        }
    } else if (is_collection(table_name)) {
        names = as_list(table_name);
    }
    nb::object requested = names;
    if (names.size() == 0)
        requested = self.attr("getTables")("exclude"_a = exclude);
    if (utils_empty(requested))
        return nb::none();

    // 2. Qualified "database.table" names, each once (ignoring letter case).
    nb::object database;
    if (kit::truth(helper("Str", KIT_NAME("empty"))(db_name)))
        database = nb::str("main");
    else
        database = kit::strip(nb::str(db_name));
    nb::str dot(".");
    nb::list qualified;
    nb::object append = helper("Arr", KIT_NAME("setIgnoreCase"));
    for (nb::handle name : requested) {
        nb::object text = kit::strip(nb::str(name));
        if (!kit::check(PyUnicode_Contains(text.ptr(), dot.ptr())))
            text = join({database, dot, text});
        append(qualified, text);
    }

    // 3. Row count and data estimate per table.
    nb::list records;
    nb::object zero = nb::int_(0);
    for (nb::handle name : qualified) {
        nb::list parts = nb::borrow<nb::list>(kit::owned(PyUnicode_Split(name.ptr(), dot.ptr(), -1)));
        if (parts.size() > 2)
            kit::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t) 2);
        if (parts.size() < 2)
            kit::raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                       (Py_ssize_t) 2, (Py_ssize_t) parts.size());
        nb::str target = join({nb::str("`"), quoted_inside(parts[0]), nb::str("`.`"),
                               quoted_inside(parts[1]), nb::str("`")});
        nb::object count = value_of(
            self, join({nb::str("SELECT COUNT(*) AS `count` FROM "), target}), "count");
        nb::object data = value_of(
            self, join({nb::str("SELECT COUNT(*) * ( 24 + 12 + 128 ) AS data_usage FROM "), target}),
            "data_usage");
        nb::dict record;
        record["database"] = parts[0];
        record["table"] = parts[1];
        record["records"] = count;
        record["data_usage"] = data;
        record["index_usage"] = zero;
        record["free_usage"] = zero;
        records.append(record);
    }

    // The counts of a database that could not be opened are the defaults.
    if (unopened(self))
        return nb::none();

    // 4. Formatting, unless `unit` is false itself.
    if (unit.ptr() != Py_False) {
        nb::handle int_type = (PyObject *) &PyLong_Type;
        for (nb::handle record : records) {
            record["records"] = int_type(record["records"]);
            for (const char *key : {"data_usage", "index_usage", "free_usage"})
                record[key] = disk_usage(record[key], unit);
        }
    }
    if (single)
        return records[0];
    return records;
}

} // namespace

NB_MODULE(trellane, m) {
    m.doc() = "Torvelo.database.driver.meta.trellane\n\nSqlite数据库元信息";
    m.attr("sys") = nb::module_::import_("sys");
    nb::object base = kit::import_relative(m, ".velisk").attr("MetaDataInterface");
    m.attr("MetaDataInterface") = base;
    nb::module_ helpers = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Str", "Arr", "Utils", "Human"})
        m.attr(name) = helpers.attr(name);
    imported.bind(m);

    const auto none = nb::none();
    kit::Class(m, "Trellane", nb::make_tuple(base), kit::abc_meta())
        .method("getVersion", get_version, nb::sig("def getVersion(self) -> str"),
                "查看数据库版本\n"
                ":return: str None")
        .method("getDatabases", get_databases, "exclude"_a.none() = true,
                nb::sig("def getDatabases(self, exclude: bool = True) -> list"),
                "获取所有数据库信息\n"
                ":param exclude: 是否过滤系统数据库\n"
                ":return:")
        .method("getDbUsage", get_db_usage, "dbName"_a.none() = none, "unit"_a.none() = true,
                nb::sig("def getDbUsage(self, dbName=None, unit=True)"),
                "获取数据库使用容量大小\n"
                ":param dbName: 数据库名称，str|list|tuple查询指定数据库，bool查询所有数据库，"
                "None=获取配置文件的database\n"
                ":param unit: 显示单位，可选值：KB，MB，GB，True（自动）,False不转换\n"
                ":return: dict|list|None\n"
                "    database: 数据库名\n"
                "    tables: 数据表数量\n"
                "    records: 表记录数量\n"
                "    data_usage: 数据容量\n"
                "    index_usage: 索引容量\n"
                "    free_usage: 碎片占用容量")
        .method("getTables", get_tables, "dbName"_a.none() = none, "prefix"_a.none() = none,
                "exclude"_a.none() = true,
                nb::sig("def getTables(self, dbName=None, prefix=None, exclude: bool = True)"),
                "获取数据库所有表名\n"
                ":param dbName: 指定数据库名称，None获取当前配置中的数据库，True获取所有数据库表，"
                "str指定数据库\n"
                ":param prefix: 是否添加数据库前缀，None自动，True添加，False不添加\n"
                ":param exclude: 是否过滤系统数据表,默认值：True\n"
                ":return: list|None")
        .method("getTablesUsage", get_tables_usage, "tableName"_a.none() = none,
                "dbName"_a.none() = none, "unit"_a.none() = true, "exclude"_a.none() = true,
                nb::sig("def getTablesUsage(self, tableName=None, dbName=None, unit=True, "
                        "exclude: bool = True)"),
                "查看表容量大小，多表时只能查询同一数据库\n"
                ":param tableName: 指定查询的表名\n"
                ":param dbName: 指定数据库名称，None获取当前配置中的数据库，str指定数据库名称\n"
                ":param unit: 显示单位，可选值：KB，MB，GB，True（自动）,False不转换\n"
                ":param exclude: 是否过滤系统数据表,默认值：True\n"
                ":return: list|None\n"
                ":return: list|dict|None\n"
                "    database: 数据库名\n"
                "    table: 表名\n"
                "    records: 表记录数量\n"
                "    data_usage: 数据容量\n"
                "    index_usage: 索引容量\n"
                "    free_usage: 碎片占用容量")
        .method("getFields", get_fields, "tableName"_a.none(), "force"_a.none() = false,
                nb::sig("def getFields(self, tableName: str, force: bool = False) -> dict"),
                "获取数据表原生字段信息，读取后缓存记录\n"
                ":param tableName: 表名\n"
                ":param force: 是否强制读取\n"
                ":return: dict")
        .finish();
}
