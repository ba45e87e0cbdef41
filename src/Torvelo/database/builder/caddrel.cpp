// Torvelo.database.builder.caddrel: `Caddrel`, the base of the SQL builders.
//
// It holds the statement templates and operator tables and renders a query
// into its SELECT text: the table part from the query's "table", "name" and
// "alias" options (with the query's prefix on the names), the field part from
// its "field" option; every other part of the template is left empty. The
// builder reads the query only through `getOptions` and `_prefix`, and calls
// its own operations through the object, so a derived builder's run.
#include <torvelo/kit.hpp>

#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *MODULE = "Torvelo.database.builder.caddrel";

// What the module imported at load: `Utils`, `Arr`, `Log`, `Raw`.
kit::Namespace imported;

nb::object arr(nb::handle operation) { return nb::getattr(imported[KIT_NAME("Arr")], operation); }

bool utils_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Utils")], KIT_NAME("empty"))(value));
}

bool is_raw(nb::handle value) { return kit::is_instance(value, imported[KIT_NAME("Raw")]); }

nb::str join(const char *separator, nb::handle pieces) {
    PyObject *r = PyUnicode_Join(nb::str(separator).ptr(), pieces.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

void init(nb::handle self, nb::handle driver) { nb::setattr(self, KIT_NAME("driver"), driver); }

// The names of the "name" option with the query's prefix, in order.
nb::list prefixed_names(nb::handle query) {
    nb::object names = query.attr("getOptions")("name", nb::list());
    nb::list result;
    if (utils_empty(names))
        return result;
    for (nb::handle name : names) {
        nb::str prefix(nb::getattr(query, KIT_NAME("_prefix")));
        result.append(join("", nb::make_tuple(prefix, nb::str(name))));
    }
    return result;
}

// One entry of the table list: the table, or the table and its alias.
nb::object render_table(nb::handle self, nb::handle query, nb::handle entry,
                        nb::handle aliases) {
    nb::object key = self.attr("parseKey")("query"_a = query, "key"_a = entry);
    if (!kit::truth(arr(KIT_NAME("inIgnoreCase"))(entry, aliases)))
        return key;
    nb::object alias = arr(KIT_NAME("getIgnoreCase"))("arr"_a = aliases, "key"_a = entry);
    nb::object alias_key = self.attr("parseKey")("query"_a = query, "key"_a = alias);
    return join(" ", nb::make_tuple(key, alias_key));
}

// Appends the prefixed "name" entries to `tables` itself (so to the query's
// stored "table" list when `select` passes it), then renders every distinct
// entry. A sub-query table is not rendered yet: it is logged and left out.
nb::object parse_table(nb::handle self, nb::handle query, nb::handle given) {
    kit::diag(MODULE, "parseTable", "table分析");
    nb::object tables = given.is_none() ? nb::object(nb::list()) : nb::borrow(given);
    kit::print("_tables = ", tables);
    nb::object append = tables.attr("append");
    for (nb::handle name : prefixed_names(query))
        append(name);
    nb::object entries = arr(KIT_NAME("uniqueIgnoreCase"))(tables);
    nb::object aliases = query.attr("getOptions")("alias", nb::dict());
    nb::list rendered;
    for (nb::handle entry : entries) {
        if (is_raw(entry)) {
            nb::getattr(imported[KIT_NAME("Log")], KIT_NAME("critical"))(
                "table分析，TODO：Raw表达式");
            continue;
        }
        rendered.append(render_table(self, query, entry, aliases));
    }
    return join(",", rendered);
}

// "*" for no field choice; otherwise each field rendered as an identifier,
// joined by ",". A value that is not a list, tuple or set is one field.
nb::object parse_field(nb::handle self, nb::handle query, nb::handle fields) {
    if (utils_empty(fields) || kit::strip(nb::str(fields)).equal(nb::str("*")))
        return nb::str("*");
    PyObject *f = fields.ptr();
    if (!(PyList_Check(f) || PyTuple_Check(f) || PySet_Check(f)))
        return kit::result_str(self.attr("parseKey")("query"_a = query, "key"_a = fields));
    nb::list rendered;
    for (nb::handle field : fields)
        rendered.append(self.attr("parseKey")("query"_a = query, "key"_a = field));
    return join(",", rendered);
}

// True when the text holds a character of "[,'\"*()`\s]": such a key is an
// expression, not a plain identifier.
bool holds_expression(nb::handle text) {
    PyObject *s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
            case ',': case '\'': case '"': case '*': case '(': case ')': case '`':
                return true;
            default:
                if (Py_UNICODE_ISSPACE(c))
                    return true;
        }
    }
    return false;
}

// One identifier: an integer as its digits, "*" and expressions unchanged,
// otherwise each dotted piece between backticks.
nb::object parse_key(nb::handle, nb::handle, nb::handle key, nb::handle) {
    if (PyLong_Check(key.ptr()))
        return nb::str(key);
    nb::str text = kit::strip(nb::str(key));
    if (text.equal(nb::str("*")) || holds_expression(text))
        return text;
    PyObject *quoted = PyUnicode_Replace(text.ptr(), nb::str(".").ptr(), nb::str("`.`").ptr(), -1);
    if (!quoted)
        throw nb::python_error();
    return join("", nb::make_tuple("`", nb::steal(quoted), "`"));
}

// The segments of a template, by placeholder name.
using Segments = std::vector<std::pair<const char *, nb::object>>;

// Replaces every "{NAME}" of the template by its segment in one pass, so
// text a segment brings in is never searched again. The template is read as
// text, character by character, so any text fills (a lone surrogate from a
// file-system name included). A placeholder without a segment is an error.
nb::str fill(nb::handle templ, const Segments &segments) {
    if (!PyUnicode_Check(templ.ptr()))
        kit::raise(PyExc_TypeError, "the SQL template must be str, not %.200s",
                   Py_TYPE(templ.ptr())->tp_name);
    PyObject *s = templ.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t size = PyUnicode_GET_LENGTH(s);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    auto piece = [&](Py_ssize_t from, Py_ssize_t to) {
        return kit::owned(PyUnicode_Substring(s, from, to));
    };
    nb::list pieces;
    Py_ssize_t copied = 0, pos = 0;
    while (pos < size) {
        if (at(pos) != '{') {
            ++pos;
            continue;
        }
        Py_ssize_t close = pos + 1;
        while (close < size && at(close) >= 'A' && at(close) <= 'Z')
            ++close;
        if (close == pos + 1 || close >= size || at(close) != '}') {
            ++pos;
            continue;
        }
        nb::object name = piece(pos + 1, close);
        const nb::object *segment = nullptr;
        for (const auto &entry : segments)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), entry.first) == 0)
                segment = &entry.second;
        if (!segment) {
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw nb::python_error();
        }
        pieces.append(piece(copied, pos));
        pieces.append(*segment);
        copied = pos = close + 1;
    }
    pieces.append(piece(copied, size));
    return join("", pieces);
}

nb::object render_select(nb::handle self, nb::handle query) {
    kit::diag(MODULE, "select", "生成查询SQL");
    nb::object tables = query.attr("getOptions")("table", nb::list());
    nb::object table = self.attr("parseTable")("query"_a = query, "tables"_a = tables);
    nb::object fields = query.attr("getOptions")("field", "*");
    nb::object field = self.attr("parseField")("query"_a = query, "fields"_a = fields);
    const nb::object empty = nb::str("");
    Segments segments = {
        {"TABLE", nb::str(table)}, {"DISTINCT", empty}, {"EXTRA", empty},
        {"FIELD", nb::str(field)}, {"JOIN", empty},     {"WHERE", empty},
        {"GROUP", empty},  {"HAVING", empty},  {"ORDER", empty},    {"LIMIT", empty},
        {"UNION", empty},  {"LOCK", empty},    {"COMMENT", empty},  {"FORCE", empty},
    };
    return fill(nb::getattr(self, KIT_NAME("selectSql")), segments);
}

// ---------------------------------------------------------------------------
// Class attributes
// ---------------------------------------------------------------------------

nb::dict negated_operators() {
    nb::dict exp;
    exp["NOTLIKE"] = "NOT LIKE";
    exp["NOTIN"] = "NOT IN";
    exp["NOTBETWEEN"] = "NOT BETWEEN";
    exp["NOTEXISTS"] = "NOT EXISTS";
    exp["NOTNULL"] = "NOT NULL";
    exp["NOTBETWEEN TIME"] = "NOT BETWEEN TIME";
    return exp;
}

nb::dict condition_parsers() {
    nb::dict parser;
    parser["parseCompare"] = nb::make_tuple("=", "<>", ">", ">=", "<", "<=");
    parser["parseLike"] = nb::make_tuple("LIKE", "NOT LIKE");
    parser["parseBetween"] = nb::make_tuple("NOT BETWEEN", "BETWEEN");
    parser["parseIn"] = nb::make_tuple("NOT IN", "IN");
    parser["parseExp"] = "EXP";
    parser["parseNull"] = nb::make_tuple("NOT NULL", "NULL");
    parser["parseBetweenTime"] = nb::make_tuple("BETWEEN TIME", "NOT BETWEEN TIME");
    parser["parseTime"] = nb::make_tuple("< TIME", "> TIME", "<= TIME", ">= TIME");
    parser["parseExists"] = nb::make_tuple("NOT EXISTS", "EXISTS");
    parser["parseColumn"] = "COLUMN";
    return parser;
}

} // namespace

NB_MODULE(caddrel, m) {
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("re") = nb::module_::import_("re");
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Utils", "Arr", "Log"})
        m.attr(name) = helper.attr(name);
    m.attr("Raw") = nb::module_::import_("Torvelo.database.query.raw").attr("Raw");
    imported.bind(m);

    const auto none = nb::none();
    kit::Class(m, "Caddrel")
        .attr("exp", negated_operators())
        .attr("parser", condition_parsers())
        .attr("selectSql", nb::str("SELECT{DISTINCT}{EXTRA} {FIELD} FROM {TABLE}{FORCE}{JOIN}"
                                   "{WHERE}{GROUP}{HAVING}{UNION}{ORDER}{LIMIT} {LOCK}{COMMENT}"))
        .attr("insertSql",
              nb::str("{INSERT}{EXTRA} INTO {TABLE} ({FIELD}) VALUES ({DATA}) {COMMENT}"))
        .attr("insertAllSql",
              nb::str("{INSERT}{EXTRA} INTO {TABLE} ({FIELD}) VALUES {DATA} {COMMENT}"))
        .attr("updateSql", nb::str("UPDATE{EXTRA} {TABLE} SET {SET}{JOIN}{WHERE}{ORDER}{LIMIT} "
                                   "{LOCK}{COMMENT}"))
        .attr("deleteSql", nb::str("DELETE{EXTRA} FROM {TABLE}{USING}{JOIN}{WHERE}{ORDER}{LIMIT} "
                                   "{LOCK}{COMMENT}"))
        .method("__init__", init, "driver"_a.none(), nb::sig("def __init__(self, driver)"))
        // Without `tables` each call starts from a new empty list.
        .method("parseTable", parse_table, "query"_a.none(), "tables"_a.none() = none,
                nb::sig("def parseTable(self, query, tables=[])"))
        .method("parseField", parse_field, "query"_a.none(), "fields"_a.none(),
                nb::sig("def parseField(self, query, fields) -> str"))
        .method("parseKey", parse_key, "query"_a.none(), "key"_a.none(),
                "strict"_a.none() = false,
                nb::sig("def parseKey(self, query, key, strict: bool = False) -> str"))
        .method("select", render_select, "query"_a.none(),
                nb::sig("def select(self, query) -> str"))
        .finish();
}
