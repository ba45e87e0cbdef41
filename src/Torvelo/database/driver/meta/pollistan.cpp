// Torvelo.database.driver.meta.pollistan: `Pollistan`, the metadata side of
// the database manager.
//
// Each member checks its declared arguments, asks the manager's `connect`
// for the calling thread's default driver and hands the call to the driver's
// member of the same name; a declared text, list or mapping result is
// checked again on the way back. The metadata work and its caches are the
// driver's. The contract's `getFieldType`, `toFieldType` and
// `getFieldBindType` are not forwarded: they run on the manager itself.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Asks `connect` again for each operation and keeps nothing, because the answer depends on the
// calling thread; a driver stored here could be used from another thread. The returned object owns
// a reference, which holds the driver until the full expression in the caller ends.
nb::object driver(nb::handle self) { return self.attr("connect")(); }

// `dbType` is an attribute of the driver and is read, not called, unlike the other members. The
// `nb::object` conversion performs that read, so the check receives the value and not nanobind's
// lazy accessor.
nb::object db_type(nb::handle self) { return kit::result_str(nb::object(driver(self).attr("dbType"))); }

nb::object get_version(nb::handle self) {
    return kit::result_str(driver(self).attr("getVersion")());
}

nb::object get_databases(nb::handle self, nb::handle exclude) {
    return kit::result_list(driver(self).attr("getDatabases")(exclude));
}

// The result goes back unchecked because its shape varies: `Trellane`, for one, gives a list of
// records, or none when no database name is chosen.
nb::object get_db_usage(nb::handle self, nb::handle db_name, nb::handle unit) {
    return driver(self).attr("getDbUsage")(db_name, unit);
}

nb::object get_tables(nb::handle self, nb::handle db_name, nb::handle prefix) {
    // Just these two arguments are passed on, so a further parameter of the driver's member keeps
    // its own default. With `Trellane`, `exclude` stays true on this path.
    return driver(self).attr("getTables")(db_name, prefix);
}

nb::object get_tables_usage(nb::handle self, nb::handle table_name, nb::handle db_name,
                            nb::handle unit, nb::handle exclude) {
    // Passed by keyword, so the order of the driver's parameters does not matter but their names
    // do: a driver whose member calls one of them something else raises a TypeError here.
    return driver(self).attr("getTablesUsage")("tableName"_a = table_name, "dbName"_a = db_name,
                                               "unit"_a = unit, "exclude"_a = exclude);
}

// The operations that take a table name and a flag or a selector and give
// a mapping (or nothing declared).
template <bool Mapping>
nb::object by_table(nb::handle self, const char *operation, nb::handle table_name,
                    nb::handle second) {
    // Runs before `driver(self)`, so a rejected table name raises without a connection being asked
    // for.
    kit::arg_str(table_name, "tableName");
    // `second` goes by position because its name differs between operations: `force` for the field
    // and schema reports, `field` for the default values. The member is looked up by text at run
    // time, so a misspelled `operation` compiles and fails only when called.
    nb::object result = driver(self).attr(operation)(table_name, second);
    // Only the chosen arm is evaluated, so `result` is moved from just when the mapping check
    // takes it over; otherwise it is returned as the driver gave it.
    return Mapping ? kit::result_dict(std::move(result)) : result;
}

// Example: `getFields("User")` arrives with `force` false, calls the driver's `getFields("User",
// False)` and must get a dict back. With `Trellane`, a cached "user" entry can answer that call,
// since its lookup ignores letter case; a true `force` reads the table again.
nb::object get_fields(nb::handle self, nb::handle table_name, nb::handle force) {
    return by_table<true>(self, "getFields", table_name, force);
}

nb::object get_table_fields_info(nb::handle self, nb::handle table_name, nb::handle force) {
    return by_table<true>(self, "getTableFieldsInfo", table_name, force);
}

nb::object get_schema_info(nb::handle self, nb::handle table_name, nb::handle force) {
    return by_table<true>(self, "getSchemaInfo", table_name, force);
}

nb::object get_table_info(nb::handle self, nb::handle table_name, nb::handle fetch) {
    kit::arg_str(table_name, "tableName");
    // Checked after the table name, so when both are wrong the error is about `tableName`.
    kit::arg_str(fetch, "fetch");
    return driver(self).attr("getTableInfo")(table_name, fetch);
}

nb::object get_pk(nb::handle self, nb::handle table_name) {
    kit::arg_str(table_name, "tableName");
    // Left unchecked since the key is declared as a text or a list, while `getAutoInc` promises a
    // text and is checked.
    return driver(self).attr("getPk")(table_name);
}

nb::object get_auto_inc(nb::handle self, nb::handle table_name) {
    kit::arg_str(table_name, "tableName");
    return kit::result_str(driver(self).attr("getAutoInc")(table_name));
}

nb::object get_fields_default_val(nb::handle self, nb::handle table_name, nb::handle field) {
    // `false` skips the mapping check: a default value may be of any type, and `field` itself is
    // passed on unchecked.
    return by_table<false>(self, "getFieldsDefaultVal", table_name, field);
}

} // namespace

NB_MODULE(pollistan, m) {
    // The base class must exist before the class below is built on it, so a failed import here
    // makes loading this module fail too.
    nb::object base =
        nb::module_::import_("Torvelo.database.driver.meta.velisk").attr("MetaDataInterface");
    m.attr("MetaDataInterface") = base;

    const auto none = nb::none();
    // In each entry the `_a` names follow the order of the C++ parameters after `self`; swapping
    // two would silently bind values to the wrong ones. They are also the keywords Python callers
    // use. The `.none()` marks let None through the binding, so the function's own check or the
    // driver decides about it.
    kit::Class(m, "Pollistan", nb::make_tuple(base), kit::abc_meta())
        .property("dbType", db_type, "数据库类型")
        .method("getVersion", get_version, nb::sig("def getVersion(self) -> str"),
                "获取数据库版本\n:return: str")
        .method("getDatabases", get_databases,
                nb::sig("def getDatabases(self, exclude: bool = True) -> list"),
                "获取数据库列表\n:param exclude: 是否排除系统数据库\n:return: list",
                "exclude"_a.none() = true)
        .method("getDbUsage", get_db_usage, nb::sig("def getDbUsage(self, dbName=None, unit=True)"),
                "获取数据库占用空间\n:param dbName: 数据库名\n:param unit: 容量单位\n"
                ":return: dict|list",
                "dbName"_a.none() = none, "unit"_a.none() = true)
        .method("getTables", get_tables, nb::sig("def getTables(self, dbName=None, prefix=None)"),
                "获取数据表列表\n:param dbName: 数据库名\n:param prefix: 表名前是否带数据库名\n"
                ":return: list",
                "dbName"_a.none() = none, "prefix"_a.none() = none)
        .method("getTablesUsage", get_tables_usage,
                nb::sig("def getTablesUsage(self, tableName=None, dbName=None, unit=True, "
                        "exclude: bool = True)"),
                "获取数据表占用空间\n:param tableName: 表名\n:param dbName: 数据库名\n"
                ":param unit: 容量单位\n:param exclude: 是否排除系统数据库\n:return: dict|list",
                "tableName"_a.none() = none, "dbName"_a.none() = none, "unit"_a.none() = true,
                "exclude"_a.none() = true)
        .method("getFields", get_fields,
                nb::sig("def getFields(self, tableName: str, force: bool = False) -> dict"),
                "获取数据表的字段信息\n:param tableName: 表名\n:param force: 是否强制刷新缓存\n"
                ":return: dict",
                "tableName"_a.none(), "force"_a.none() = false)
        .method("getTableFieldsInfo", get_table_fields_info,
                nb::sig("def getTableFieldsInfo(self, tableName: str, force: bool = False) -> dict"),
                "获取数据表的字段类型\n:param tableName: 表名\n:param force: 是否强制刷新缓存\n"
                ":return: dict",
                "tableName"_a.none(), "force"_a.none() = false)
        .method("getSchemaInfo", get_schema_info,
                nb::sig("def getSchemaInfo(self, tableName: str, force: bool = False) -> dict"),
                "获取数据表的结构信息\n:param tableName: 表名\n:param force: 是否强制刷新缓存\n"
                ":return: dict",
                "tableName"_a.none(), "force"_a.none() = false)
        .method("getTableInfo", get_table_info,
                nb::sig("def getTableInfo(self, tableName: str, fetch: str = None)"),
                "获取数据表信息\n:param tableName: 表名\n"
                ":param fetch: 获取的信息：fields type bind pk autoinc\n:return: mixed",
                "tableName"_a.none(), "fetch"_a.none() = none)
        .method("getPk", get_pk, nb::sig("def getPk(self, tableName: str)"),
                "获取数据表的主键\n:param tableName: 表名\n:return: str|list",
                "tableName"_a.none())
        .method("getAutoInc", get_auto_inc, nb::sig("def getAutoInc(self, tableName: str) -> str"),
                "获取数据表的自增主键\n:param tableName: 表名\n:return: str",
                "tableName"_a.none())
        .method("getFieldsDefaultVal", get_fields_default_val,
                nb::sig("def getFieldsDefaultVal(self, tableName: str, field=None)"),
                "获取字段的默认值\n:param tableName: 表名\n:param field: 字段名\n:return: mixed",
                "tableName"_a.none(), "field"_a.none() = none)
        .finish();
}
