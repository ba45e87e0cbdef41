// Torvelo.database.driver.meta.velisk: `MetaDataInterface`, the metadata
// contract of every SQL driver and of the database manager.
//
// It declares the six dialect operations (implemented by the dialect
// mixins), gives every object its own schema cache, column cache and table of
// value types, and carries what every dialect shares on top of the dialect's
// `getFields`: the table schema record (cached per object, looked up without
// regard to letter case) and the normalisation of declared column types with
// the conversion of column defaults. Operations reach each other through the
// object, so an override in a derived class takes part. When the dialect's
// `getFields` gives none (the database could not be reached), so does every
// report built on it, and nothing is cached.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `copy`, `datetime`, `Str`, `Arr`,
// `Date`, `Decimal`, `re`.
kit::Namespace imported;

// The compiled patterns of `getFieldType` and the guard of `toFieldType`,
// made at load and deliberately never released.
struct Patterns {
    // All four pointers own their reference: NB_MODULE fills them through release(). As raw
    // pointers they have no destructor, so nothing touches Python objects when static data is torn
    // down after the interpreter has ended.
    PyObject *floats = nullptr;  // "(double|float|decimal|real|numeric)"
    PyObject *ints = nullptr;    // "(int|serial|bit)"
    PyObject *bools = nullptr;   // "bool"
    // One of these characters anywhere in a default is enough to keep it as text:
    // CURRENT_TIMESTAMP matches by its underscore, now() by its parenthesis, 2024-01-01 by its
    // hyphen, while 0.00 passes and is converted.
    PyObject *guard = nullptr;   // "[_\<\'\"\(-]"
} patterns;

// ---------------------------------------------------------------------------
// Neighbours
// ---------------------------------------------------------------------------

nb::object arr(nb::handle operation) { return nb::getattr(imported[KIT_NAME("Arr")], operation); }

bool str_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("empty"))(value));
}

nb::object get_ic(nb::handle mapping, nb::handle key) {
    return arr(KIT_NAME("getIgnoreCase"))(mapping, key);
}

// Takes the key first and the mapping second, the reverse of `get_ic`. Both parameters are plain
// handles, so the compiler does not notice a swap.
bool in_ic(nb::handle key, nb::handle mapping) {
    return kit::truth(arr(KIT_NAME("inIgnoreCase"))(key, mapping));
}

// Uses search, not match, so the pattern may occur at any position: "unsigned bigint" counts as an
// integer type just as "int(11)" does.
bool found(PyObject *pattern, nb::handle text) {
    return !nb::handle(pattern).attr("search")(text).is_none();
}

bool starts_with(nb::handle text, const char *prefix) {
    nb::str p(prefix);
    // Direction -1 makes PyUnicode_Tailmatch compare the start of the text, with case mattering.
    // Its error answer is also -1, which the comparison with 0 alone would take for a match, hence
    // the check around it.
    return kit::check((int) PyUnicode_Tailmatch(text.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1)) != 0;
}

bool is_text(nb::handle value, const char *word) {
    // The exact type test comes first because the ASCII comparison may only be given a str object.
    // Anything else, a subclass of str included, is simply not the word.
    return PyUnicode_CheckExact(value.ptr()) &&
           PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
}

// ---------------------------------------------------------------------------
// The object's caches and type table
// ---------------------------------------------------------------------------

nb::dict bind_types() {
    nb::handle text((PyObject *) &PyUnicode_Type), integer((PyObject *) &PyLong_Type),
        boolean((PyObject *) &PyBool_Type);
    nb::object decimal = imported[KIT_NAME("Decimal")];
    nb::object datetime = imported[KIT_NAME("datetime")];
    nb::dict table;
    // `getFieldType` gives only str, int, bool, float, datetime, date and timestamp. The other
    // keys, such as bigint or double, answer callers that hand `getFieldBindType` such a name
    // directly.
    table["string"] = text;
    table["str"] = text;
    table["integer"] = integer;
    table["int"] = integer;
    table["bigint"] = integer;
    table["boolean"] = boolean;
    table["bool"] = boolean;
    // Fractional numbers bind to Decimal, which keeps the decimal digits exactly where a binary
    // float would round them.
    table["float"] = decimal;
    table["double"] = decimal;
    table["decimal"] = decimal;
    table["real"] = decimal;
    table["datetime"] = datetime.attr("datetime");
    table["date"] = datetime.attr("date");
    // Unlike datetime and date, a timestamp is bound as plain text.
    table["timestamp"] = text;
    return table;
}

// The dictionaries are made anew for each object, so two drivers never share cached schemas. A
// derived class with its own __init__ has to call this one: `schema_info` and `field_bind_type`
// read these attributes without a fallback.
void init(nb::handle self) {
    nb::setattr(self, KIT_NAME("_schemaInfo"), nb::dict());
    nb::setattr(self, KIT_NAME("_fieldInfos"), nb::dict());
    nb::setattr(self, KIT_NAME("_bindType"), bind_types());
}

// ---------------------------------------------------------------------------
// Schema information
// ---------------------------------------------------------------------------

nb::object table_fields_info(nb::handle self, nb::handle table, nb::handle force) {
    kit::arg_str(table, "tableName");
    // `force` is only passed on: whether a column cache is used is up to the dialect's
    // `getFields`. The code below expects a mapping from column name to a record offering get for
    // type, primary and autoinc.
    nb::object fields = self.attr("getFields")("tableName"_a = table, "force"_a = force);
    if (fields.is_none())
        return nb::none();
    nb::dict result;
    nb::list primary;
    nb::object autoinc = nb::str("");
    // Fetched once for the whole loop, and through the object, so a dialect's own type rules apply
    // to each column.
    nb::object get_type = self.attr("getFieldType");
    for (nb::handle pair : fields.attr("items")()) {
        nb::object name = pair[0];
        nb::object get = pair[1].attr("get");
        result[name] = get_type(get("type"));
        // Only the value true itself marks a key or auto-increment column.
        if (get("primary").is(Py_True))
            primary.append(name);
        // Only one name is kept; if several columns carry the mark, the last one wins.
        if (get("autoinc").is(Py_True))
            autoinc = name;
    }
    // The key entries share the dictionary with the columns and are written after them, so they
    // replace a column of the same name. `_pk` is None without a key, the name for one column, and
    // a list for a composite key: id and lang give ["id", "lang"], in column order.
    result["_pk"] = nb::none();
    if (primary.size() == 1)
        result["_pk"] = primary[0];
    else if (primary.size() > 1)
        result["_pk"] = primary;
    result["_autoinc"] =
        nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("default"))(autoinc, nb::none());
    return std::move(result);
}

// The cache key of a table: the name as written when it holds "."; else the
// configured database (the first one of a list), ".", and the name.
nb::object schema_key(nb::handle self, nb::handle table) {
    // PyUnicode_Contains below works on text only, so None is turned away here with a TypeError of
    // its own.
    if (table.is_none())
        kit::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    nb::str dot(".");
    // With "shop" configured, "orders" and "shop.orders" both end up as the key "shop.orders" and
    // share one cache entry.
    if (kit::check(PyUnicode_Contains(table.ptr(), dot.ptr())))
        return nb::borrow(table);
    // `getConfig` is not declared by this class, so the concrete driver has to supply it. An empty
    // list as the database setting fails on the item access below with an IndexError.
    nb::object database = self.attr("getConfig")("database");
    if (PyList_Check(database.ptr()) || PyTuple_Check(database.ptr()))
        database = kit::owned(PySequence_GetItem(database.ptr(), 0));
    if (str_empty(database))
        return nb::borrow(table);
    // %S takes the str() of the configured value, whatever its type, while %U requires the table
    // name to be a text object already.
    return kit::owned(PyUnicode_FromFormat("%S.%U", database.ptr(), table.ptr()));
}

// Builds the record on a cache miss or when forced, then answers both cases by the same lookup in
// the cache. `getTableInfo`, and through it `getPk` and `getAutoInc`, rest on this record.
nb::object schema_info(nb::handle self, nb::handle table, nb::handle force) {
    kit::arg_str(table, "tableName");
    nb::object key = schema_key(self, table);
    nb::object cache = nb::getattr(self, KIT_NAME("_schemaInfo"));
    if (kit::truth(force) || !in_ic(key, cache)) {
        // If a forced read gives none, the caller gets none but a record cached earlier stays in
        // place for later unforced calls.
        nb::object info = self.attr("getTableFieldsInfo")("tableName"_a = table, "force"_a = force);
        if (info.is_none())
            return nb::none();
        // The pops below change the dictionary. Working on a deep copy keeps them away from an
        // object that an override of `getTableFieldsInfo` may still hold.
        info = imported[KIT_NAME("copy")].attr("deepcopy")(info);
        nb::object pop = info.attr("pop");
        // Both entries must be out before the loop and the key list below, or they would appear as
        // columns. pop has no default here, so an override that leaves one out causes a KeyError.
        nb::object pk = pop("_pk");
        nb::object autoinc = pop("_autoinc");
        nb::dict bind;
        nb::object bind_type = self.attr("getFieldBindType");
        for (nb::handle pair : info.attr("items")())
            bind[pair[0]] = bind_type(pair[1]);
        // For columns id, declared int(11) and primary, and price, declared decimal(10,2), the
        // record holds fields ["id", "price"], type {id: "int", price: "float"}, bind {id: int,
        // price: Decimal} and pk "id".
        nb::dict record;
        record["fields"] = nb::list(info.attr("keys")());
        record["type"] = info;
        record["bind"] = bind;
        record["pk"] = pk;
        record["autoinc"] = autoinc;
        kit::check(PyObject_SetItem(cache.ptr(), key.ptr(), record.ptr()));
    }
    return kit::result_dict(get_ic(cache, key));
}

// An empty `fetch` returns the whole record; otherwise the one entry of that name, in any letter
// case. The read is never forced, so a table altered since it was cached is still described as
// before.
nb::object table_info(nb::handle self, nb::handle table, nb::handle fetch) {
    kit::arg_str(table, "tableName");
    kit::arg_str(fetch, "fetch");
    nb::object record = self.attr("getSchemaInfo")(table);
    if (record.is_none() || str_empty(fetch))
        return record;
    return get_ic(record, fetch);
}

// None has two meanings here: the table has no primary key, or its fields could not be read.
nb::object get_pk(nb::handle self, nb::handle table) {
    kit::arg_str(table, "tableName");
    return self.attr("getTableInfo")(table, "fetch"_a = "pk");
}

nb::object get_autoinc(nb::handle self, nb::handle table) {
    // Follows the same path as `get_pk`, but the answer goes through the text check, which a key
    // could not because it may be a list.
    kit::arg_str(table, "tableName");
    return kit::result_str(self.attr("getTableInfo")(table, "fetch"_a = "autoinc"));
}

nb::object fields_default(nb::handle self, nb::handle table, nb::handle field) {
    kit::arg_str(table, "tableName");
    // Goes to `getFields` directly because the schema record keeps no defaults.
    nb::object fields = self.attr("getFields")(table);
    if (fields.is_none())
        return nb::none();
    nb::dict defaults;
    // The default is read by index, not by get, so each column record must contain that entry,
    // even if its value is None.
    for (nb::handle pair : fields.attr("items")())
        defaults[pair[0]] = pair[1][KIT_NAME("default")];
    // The shape of the answer follows `field`: a text gives the single default, a list, tuple or
    // set gives a dictionary of the names asked for, and anything else, None included, gives the
    // defaults of all columns.
    if (PyUnicode_Check(field.ptr()))
        return get_ic(defaults, field);
    PyObject *f = field.ptr();
    if (PyList_Check(f) || PyTuple_Check(f) || PySet_Check(f)) {
        kit::print("AAAA");
        nb::dict chosen;
        // Names the table lacks are left out without an error, and the keys keep the caller's
        // spelling: ["ID", "nope"] on a table with a column id gives a dictionary with the one key
        // "ID". An empty list gives an empty dictionary, not all columns.
        for (nb::handle name : field) {
            if (in_ic(name, defaults))
                chosen[name] = get_ic(defaults, name);
        }
        return std::move(chosen);
    }
    return std::move(defaults);
}

// ---------------------------------------------------------------------------
// Column type normalisation
// ---------------------------------------------------------------------------

nb::object field_type(nb::handle, nb::handle type) {
    kit::arg_str(type, "fieldType");
    // The first hit decides, and lengths or modifiers in the type do no harm: decimal(10,2)
    // becomes float and bigint(20) becomes int. What no test recognises, such as varchar(255) or
    // text, ends as str.
    if (found(patterns.floats, type))
        return nb::borrow(KIT_NAME("float"));
    if (found(patterns.ints, type))
        return nb::borrow(KIT_NAME("int"));
    if (found(patterns.bools, type))
        return nb::borrow(KIT_NAME("bool"));
    if (starts_with(type, "timestamp"))
        return nb::borrow(KIT_NAME("timestamp"));
    // Has to come before the date test, since "datetime" also starts with "date" and would
    // otherwise lose its time part.
    if (starts_with(type, "datetime"))
        return nb::borrow(KIT_NAME("datetime"));
    if (starts_with(type, "date"))
        return nb::borrow(KIT_NAME("date"));
    return nb::borrow(KIT_NAME("str"));
}

nb::object to_field_type(nb::handle self, nb::handle type, nb::handle val) {
    kit::arg_str(type, "fieldType");
    kit::arg_str(val, "val");
    // Keywords, function calls, quoted texts, negative numbers and dates
    // written with hyphens stay as the database reported them.
    if (val.is_none() || found(patterns.guard, val))
        return nb::borrow(val);
    // Stands outside the guarded block, so an error raised by an override of `getFieldType`
    // reaches the caller instead of being taken for a value that cannot be converted.
    nb::object kind = kit::result_str(self.attr("getFieldType")(type));
    // A failed conversion is not reported: the text comes back as it was. For int(11), "0" becomes
    // the number 0, while "abc" makes PyNumber_Long raise and is returned as "abc".
    return kit::catching(
        [&]() -> nb::object {
            if (is_text(kind, "int"))
                return kit::owned(PyNumber_Long(val.ptr()));
            if (is_text(kind, "timestamp") || is_text(kind, "datetime"))
                return nb::getattr(imported[KIT_NAME("Date")], KIT_NAME("strptime"))(val);
            if (is_text(kind, "date"))
                return nb::getattr(imported[KIT_NAME("Date")], KIT_NAME("strpdate"))(val);
            if (is_text(kind, "bool"))
                return nb::bool_(PyUnicode_GET_LENGTH(val.ptr()) > 0);
            // Decimal is built from the text itself, so "0.10" keeps its trailing zero.
            if (is_text(kind, "float"))
                return imported[KIT_NAME("Decimal")](val);
            // Reached for str, and for any other word an override of `getFieldType` may return.
            return nb::borrow(val);
        },
        [&](nb::python_error &) -> nb::object { return nb::borrow(val); });
}

// Expects a normalised name, as `schema_info` passes it. A raw type such as int(11) is no key of
// the table and would get the fallback, str.
nb::object field_bind_type(nb::handle self, nb::handle type) {
    kit::arg_str(type, "fieldType");
    nb::object table = nb::getattr(self, KIT_NAME("_bindType"));
    if (in_ic(type, table))
        return get_ic(table, type);
    return nb::borrow((PyObject *) &PyUnicode_Type);
}

nb::object compile(nb::handle re, const char *pattern, nb::handle flags) {
    return re.attr("compile")(pattern, flags);
}

} // namespace

NB_MODULE(velisk, m) {
    m.doc() = "Torvelo.database.driver.meta.velisk\n\n数据库元数据接口类";
    m.attr("copy") = nb::module_::import_("copy");
    m.attr("datetime") = nb::module_::import_("datetime");
    nb::module_ abc = nb::module_::import_("abc");
    m.attr("ABCMeta") = abc.attr("ABCMeta");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Str", "Arr", "Date"})
        m.attr(name) = helper.attr(name);
    m.attr("Decimal") = nb::module_::import_("decimal").attr("Decimal");
    nb::module_ re = nb::module_::import_("re");
    m.attr("re") = re;
    imported.bind(m);

    // Ignoring case lets BIGINT match as bigint does. The S flag changes only what a dot matches,
    // and none of these patterns contains one.
    nb::object flags = re.attr("I") | re.attr("S");
    patterns.floats = compile(re, "(double|float|decimal|real|numeric)", flags).release().ptr();
    patterns.ints = compile(re, "(int|serial|bit)", flags).release().ptr();
    patterns.bools = compile(re, "bool", flags).release().ptr();
    // The hyphen stands last in the class, so it means itself and not a range. With no letters in
    // the pattern, case needs no flag.
    patterns.guard = compile(re, "[_\\<\\'\\\"\\(-]", nb::int_(0)).release().ptr();

    // Defaults of the optional arguments below. The arguments are marked none(), so nanobind hands
    // None on to the functions instead of refusing the call.
    const auto none = nb::none();
    const auto no = nb::bool_(false);
    // With ABCMeta as metaclass, a derived class can be instantiated only once it implements all
    // the operations declared abstract here. Of these, the methods above call only `getFields`.
    kit::Class(m, "MetaDataInterface", nb::tuple(), kit::abc_meta())
        .method("__init__", init, nb::sig("def __init__(self) -> None"),
                "初始化表结构缓存、字段缓存和字段绑定类型表")
        .abstract("getVersion", "self", "查看数据库版本\n:return: str", "str")
        .abstract("getDatabases", "self, exclude: bool = True",
                  "获取所有数据库信息\n:param exclude: 是否排除系统数据库\n:return: list", "list")
        .abstract("getDbUsage", "self, dbName=None, unit=True",
                  "获取数据库使用容量大小\n:param dbName: 数据库名，多个数据库时为列表\n"
                  ":param unit: 容量显示单位\n:return: DbUsageRecord")
        .abstract("getTables", "self, dbName=None, prefix=None, exclude: bool = True",
                  "获取数据库所有表名\n:param dbName: 数据库名\n:param prefix: 表名是否带数据库名\n"
                  ":param exclude: 是否排除系统表\n:return: list")
        .abstract("getTablesUsage", "self, tableName=None, dbName=None, unit=True, exclude: bool = True",
                  "查看表容量大小，多表时只能查询同一数据库\n:param tableName: 表名\n"
                  ":param dbName: 数据库名\n:param unit: 容量显示单位\n"
                  ":param exclude: 是否排除系统表\n:return: TableUsageRecord")
        .abstract("getFields", "self, tableName: str, force: bool = False",
                  "获取数据表原生字段信息，读取后缓存记录\n:param tableName: 表名\n"
                  ":param force: 是否强制从数据库读取\n:return: dict",
                  "dict")
        .method("getTableFieldsInfo", table_fields_info, "tableName"_a.none(),
                "force"_a.none() = no,
                nb::sig("def getTableFieldsInfo(self, tableName: str, force: bool = False) -> dict"),
                "获取数据表的字段信息\n将原生的getFields转换为统一的表字段信息\n"
                ":param tableName: 表名\n:param force: 是否强制从数据库读取\n:return: dict")
        .method("getSchemaInfo", schema_info, "tableName"_a.none(), "force"_a.none() = no,
                nb::sig("def getSchemaInfo(self, tableName: str, force: bool = False) -> dict"),
                "获取表结构信息\n:param tableName: 表名\n:param force: 是否强制重新读取\n:return: dict")
        .method("getTableInfo", table_info, "tableName"_a.none(), "fetch"_a.none() = none,
                nb::sig("def getTableInfo(self, tableName: str, fetch: str = None)"),
                "从SchemaInfo中获取全部表结构信息\n:param tableName: 表名\n"
                ":param fetch: 获取的信息：fields、type、bind、pk、autoinc\n:return: SchemaInfo")
        .method("getPk", get_pk, "tableName"_a.none(), nb::sig("def getPk(self, tableName: str)"),
                "获取数据表的主键\n:param tableName: 表名\n:return: str|list")
        .method("getAutoInc", get_autoinc, "tableName"_a.none(),
                nb::sig("def getAutoInc(self, tableName: str) -> str"),
                "获取数据表的自增长字段\n:param tableName: 表名\n:return: str")
        .method("getFieldsDefaultVal", fields_default, "tableName"_a.none(),
                "field"_a.none() = none,
                nb::sig("def getFieldsDefaultVal(self, tableName: str, field=None)"),
                "获取字段的默认值\n:param tableName: 表名\n:param field: 字段名，多个字段时为列表\n"
                ":return: mixed")
        .method("getFieldType", field_type, "fieldType"_a.none(),
                nb::sig("def getFieldType(self, fieldType: str)"),
                "获取字段类型\n:param fieldType: 字段原生类型\n:return: str")
        .method("toFieldType", to_field_type, "fieldType"_a.none(), "val"_a.none(),
                nb::sig("def toFieldType(self, fieldType: str, val: str)"),
                "根据字段类型强制转换值\n:param fieldType: 字段原生类型\n:param val: 值\n:return: mixed")
        .method("getFieldBindType", field_bind_type, "fieldType"_a.none(),
                nb::sig("def getFieldBindType(self, fieldType: str)"),
                "获取字段绑定类型\n:param fieldType: 字段类型\n:return: type")
        .finish();
}
