// Torvelo.database.driver.karnoth: `BaseDriver`, the base of every SQL
// driver.
//
// A concrete driver is this base composed with one metadata mixin and one
// transaction mixin; it supplies `_createConnection` (open one connection)
// and `_executeSQL` (run one statement). The base holds the settings
// (`ConnectionConfig` in `_config`), the driver state, the connection life
// cycle with the read/write split over several servers, the statement
// interface that hands every statement to `_executeSQL`, and the SQL text
// for logs. Operations reach each other through the object, so a dialect's
// override takes part; on the statement path the base checks by identity
// whether `getConfig` and `ping` are still its own and then runs them
// directly.
#include <torvelo/base_operations.hpp>
#include <torvelo/kit.hpp>
#include <torvelo/sql.hpp>
#include <torvelo/sqlite_trace.hpp>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *MODULE = "Torvelo.database.driver.karnoth";

// After a failed opening, `getConnection` pings the missing link and the
// ping asks `getConnection` for a link again, which tries to open it again.
// The cycle stops after this many nested `getConnection` calls (so this many
// openings): small, since each failed attempt may wait for a network
// timeout and prints its stack trace.
constexpr int OPEN_ATTEMPTS = 3;
thread_local int open_nesting = 0;

// What the module imported at load: `copy`, `sys`, `time`, `random`,
// `traceback`, `ABCMeta`, `abstractmethod`, `importlib`, `Env`, `Str`,
// `Arr`, `Config`, `Utils`, `Date`, `BaseQuery`, `MetaDataInterface`,
// `TransactionInterface`.
kit::Namespace imported;

// The class-dict entries this module made, to tell by identity whether a
// subclass has replaced them. Made at load, deliberately never released.
struct Own {
    PyObject *get_config = nullptr;
    PyObject *ping = nullptr;
} own;

// ---------------------------------------------------------------------------
// Names and calls
// ---------------------------------------------------------------------------

nb::handle CONFIG() { return KIT_NAME("_config"); }
nb::handle LINK() { return KIT_NAME("_linkID"); }
nb::handle LINK_READ() { return KIT_NAME("_linkRead"); }
nb::handle LINK_WRITE() { return KIT_NAME("_linkWrite"); }
nb::handle LINKS() { return KIT_NAME("_links"); }
nb::handle DEPTH() { return KIT_NAME("_transTimes"); }
nb::handle READ_MASTER() { return KIT_NAME("_read_master"); }

// Operations are called through the object by interned names
// (`kit::call_method_kw`); the keyword-name tuples are made once and never
// released.
using kit::call_method_kw;
using kit::keywords;
PyObject *KW_MASTER() { static PyObject *t = keywords({"master"}); return t; }
PyObject *KW_PING() { static PyObject *t = keywords({"connect", "reconnect"}); return t; }
PyObject *KW_SQL_BIND() { static PyObject *t = keywords({"sql", "bind"}); return t; }
PyObject *KW_SQL_BIND_MASTER() { static PyObject *t = keywords({"sql", "bind", "master"}); return t; }
PyObject *KW_SQL_BIND_MASTER_CALLBACK() {
    static PyObject *t = keywords({"sql", "bind", "master", "callback"});
    return t;
}
PyObject *KW_LINK() { static PyObject *t = keywords({"config", "linkNum"}); return t; }

bool str_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("empty"))(value));
}

bool utils_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Utils")], KIT_NAME("empty"))(value));
}

nb::object get_ic(nb::handle arr, nb::handle key, nb::handle fallback) {
    return nb::getattr(imported[KIT_NAME("Arr")], KIT_NAME("getIgnoreCase"))(arr, key, fallback);
}

bool is_own(nb::handle self, nb::handle name, PyObject *entry) {
    return kit::runs_own(self, name, entry);
}

// `mapping.get(key)` by the exact key (none when absent).
nb::object exact_get(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(v ? v : Py_None);
    }
    return mapping.attr("get")(key);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

// `Str.empty(key)` for what the declared text `key` lets through: while
// `Str` has the library's own, none or text that is blank once white space
// is trimmed.
bool blank_key(nb::handle key) {
    if (!kit::base::str_empty.held_by(imported[KIT_NAME("Str")]))
        return str_empty(key);
    if (key.is_none())
        return true;
    PyObject *s = key.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i)))
            return false;
    return true;
}

bool lower_ascii(nb::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_IS_ASCII(s))
        return false;
    const Py_UCS1 *c = PyUnicode_1BYTE_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (c[i] >= 'A' && c[i] <= 'Z')
            return false;
    return true;
}

// The setting `key` ignoring letter case, else `fallback`. An entry stored
// under the lower-case key is the one the library's `Arr.getIgnoreCase`
// takes first, so a lower-case key found as it is needs no further search.
nb::object config_lookup(nb::handle self, nb::handle key, nb::handle fallback) {
    nb::object config = nb::getattr(self, CONFIG());
    nb::object arr = imported[KIT_NAME("Arr")];
    if (PyDict_CheckExact(config.ptr()) && PyUnicode_CheckExact(key.ptr()) && lower_ascii(key) &&
        kit::base::arr_get_ignore_case.held_by(arr)) {
        PyObject *v = PyDict_GetItemWithError(config.ptr(), key.ptr());
        if (v)
            return nb::borrow(v);
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    return nb::getattr(arr, KIT_NAME("getIgnoreCase"))(
        "arr"_a = config, "key"_a = key, "default"_a = fallback);
}

nb::object get_config(nb::handle self, nb::handle key, nb::handle fallback) {
    kit::arg_str(key, "key");
    if (blank_key(key))
        return nb::getattr(self, CONFIG());
    return config_lookup(self, key, fallback);
}

// A setting whose key is not blank read through the driver's `getConfig`
// (directly while it is this module's own and `Str.empty` the library's).
nb::object setting(nb::handle self, nb::handle key) {
    if (is_own(self, KIT_NAME("getConfig"), own.get_config) &&
        kit::base::str_empty.held_by(imported[KIT_NAME("Str")]))
        return config_lookup(self, key, nb::none());
    return call_method_kw(self, KIT_NAME("getConfig"), {key});
}

bool debug_on(nb::handle self) {
    return kit::truth(call_method_kw(self, KIT_NAME("getConfig"), {KIT_NAME("debug"), Py_True}));
}

nb::object db_type(nb::handle self) {
    return kit::result_str(call_method_kw(self, KIT_NAME("getConfig"), {KIT_NAME("type"), Py_None}));
}

// ---------------------------------------------------------------------------
// Construction; query and builder classes
// ---------------------------------------------------------------------------

nb::dict default_config(nb::handle debug) {
    nb::dict c;
    c["type"] = "";
    c["host"] = "";
    c["port"] = nb::none();
    c["database"] = "";
    c["username"] = "";
    c["password"] = "";
    c["params"] = nb::dict();
    c["charset"] = "utf8";
    c["prefix"] = "";
    c["deploy"] = 0;
    c["rw_separate"] = false;
    c["master_num"] = 1;
    c["slave_no"] = "";
    c["read_master"] = false;
    c["strict"] = true;
    c["fields_cache"] = false;
    c["trigger_sql"] = true;
    c["builder"] = "";
    c["query"] = "";
    c["break_reconnect"] = false;
    c["break_match_str"] = nb::list();
    c["debug"] = debug;
    return c;
}

void init(nb::handle self, nb::handle config) {
    kit::arg_dict(config, "config");
    imported[KIT_NAME("MetaDataInterface")].attr("__init__")(self);
    imported[KIT_NAME("TransactionInterface")].attr("__init__")(self);

    // "database.debug" of the configuration, else the environment's
    // "debug", else true.
    nb::object env_debug = imported[KIT_NAME("Env")].attr("get")("debug");
    nb::object conf_debug = imported[KIT_NAME("Config")].attr("get")("database.debug", env_debug);
    nb::object debug = nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("default"))(
        conf_debug, nb::handle(Py_True));
    nb::dict settings = default_config(debug);
    nb::setattr(self, CONFIG(), settings);

    nb::setattr(self, DEPTH(), nb::int_(0));
    nb::setattr(self, KIT_NAME("_transactionXId"), nb::none());
    nb::setattr(self, KIT_NAME("_isTransactionBegin"), nb::handle(Py_False));
    nb::setattr(self, KIT_NAME("_error"), nb::str(""));
    nb::setattr(self, LINKS(), nb::dict());
    nb::setattr(self, LINK(), nb::none());
    nb::setattr(self, LINK_READ(), nb::none());
    nb::setattr(self, LINK_WRITE(), nb::none());
    nb::setattr(self, READ_MASTER(), nb::handle(Py_False));
    nb::setattr(self, KIT_NAME("_builder"), nb::none());
    nb::setattr(self, KIT_NAME("_queryStr"), nb::str(""));

    if (!config.is_none() && PyDict_GET_SIZE(config.ptr()) > 0)
        kit::check(PyDict_Update(settings.ptr(), config.ptr()));

    nb::object builder = call_method_kw(self, KIT_NAME("getBuilderClass"), {});
    nb::setattr(self, KIT_NAME("_builder"), builder("driver"_a = self));
}

nb::object import_module(const char *name) {
    return imported[KIT_NAME("importlib")].attr("import_module")(name);
}

nb::object query_class(nb::handle self) {
    nb::object custom = call_method_kw(self, KIT_NAME("getConfig"), {KIT_NAME("query")});
    if (!str_empty(custom)) {
        kit::print("config.query = ", custom);
        kit::raise(PyExc_Exception, "%s", "自定义查询类配置");
    }
    return nb::getattr(import_module("Torvelo.database.query"), KIT_NAME("Query"));
}

nb::object builder_class(nb::handle self) {
    nb::object custom = call_method_kw(self, KIT_NAME("getConfig"), {KIT_NAME("builder")});
    if (!str_empty(custom)) {
        kit::print("config.builder = ", custom);
        kit::raise(PyExc_Exception, "%s", "自定义Builder类配置");
    }
    nb::object type = call_method_kw(self, KIT_NAME("getConfig"), {KIT_NAME("type")});
    nb::object name = kit::owned(
        PyUnicode_FromFormat("%S_Builder", type.attr("capitalize")().ptr()));
    return nb::getattr(import_module("Torvelo.database.builder"), name);
}

nb::object get_builder(nb::handle self) { return nb::getattr(self, KIT_NAME("_builder")); }

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

nb::object ping(nb::handle self, nb::handle connect, nb::handle) {
    if (!connect.is_none())
        return nb::borrow(Py_True);
    if (nb::getattr(self, LINK()).is_none())
        call_method_kw(self, KIT_NAME("getConnection"), {Py_True}, KW_MASTER());
    return nb::borrow(nb::getattr(self, LINK()).is_none() ? Py_False : Py_True);
}

struct Nesting {
    Nesting() { ++open_nesting; }
    ~Nesting() { --open_nesting; }
};

nb::object get_connection(nb::handle self, nb::handle master) {
    if (open_nesting >= OPEN_ATTEMPTS)
        return nb::getattr(self, LINK());
    Nesting nesting;

    if (kit::truth(setting(self, KIT_NAME("deploy")))) {
        if (kit::truth(master) || kit::truth(nb::getattr(self, DEPTH()))) {
            if (nb::getattr(self, LINK_WRITE()).is_none())
                nb::setattr(self, LINK_WRITE(),
                            call_method_kw(self, KIT_NAME("multiConnect"), {Py_True}, KW_MASTER()));
            nb::setattr(self, LINK(), nb::getattr(self, LINK_WRITE()));
        } else {
            if (nb::getattr(self, LINK_READ()).is_none())
                nb::setattr(self, LINK_READ(),
                            call_method_kw(self, KIT_NAME("multiConnect"), {Py_False}, KW_MASTER()));
            nb::setattr(self, LINK(), nb::getattr(self, LINK_READ()));
        }
    } else if (nb::getattr(self, LINK()).is_none()) {
        nb::object link = call_method_kw(self, KIT_NAME("connect"), {});
        nb::setattr(self, LINK(), link);
        nb::setattr(self, LINK_READ(), link);
        nb::setattr(self, LINK_WRITE(), link);
    }

    nb::object link = nb::getattr(self, LINK());
    // The base's ping counts a given link as alive without a test.
    if (!(is_own(self, KIT_NAME("ping"), own.ping) && !link.is_none()))
        kit::call_in_order(self, KIT_NAME("ping"), {link, Py_True}, KW_PING());
    return nb::getattr(self, LINK());
}

nb::object random_int(nb::handle low, nb::handle high) {
    return imported[KIT_NAME("random")].attr("randint")(low, high);
}

nb::object multi_connect(nb::handle self, nb::handle master) {
    nb::object config = nb::getattr(self, CONFIG());
    static const char *const server_keys[] = {"host", "username", "password",
                                              "port", "database", "dsn"};
    nb::dict lists;
    Py_ssize_t longest = 0;
    for (const char *k : server_keys) {
        nb::str key(k);
        nb::object value = exact_get(config, key);
        if (utils_empty(value))
            continue;
        nb::object list;
        if (PyUnicode_Check(value.ptr()))
            list = kit::owned(PyUnicode_Split(value.ptr(), nb::str(",").ptr(), -1));
        else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
            list = kit::owned(PySequence_List(value.ptr()));
        else
            continue;
        if (PyList_GET_SIZE(list.ptr()) == 0)
            continue;
        lists[key] = list;
        longest = std::max(longest, (Py_ssize_t) PyList_GET_SIZE(list.ptr()));
    }

    nb::object masters = nb::int_(1);
    if (PyDict_Check(config.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(config.ptr(), KIT_NAME("master_num").ptr()))
            masters = nb::borrow(v);
        else if (PyErr_Occurred())
            throw nb::python_error();
    } else {
        masters = config.attr("get")("master_num", 1);
    }
    nb::object one = nb::int_(1);
    nb::object zero = nb::int_(0);
    nb::object last_master = kit::owned(PyNumber_Subtract(masters.ptr(), one.ptr()));
    nb::object number = random_int(zero, last_master);
    nb::object last_server = nb::int_(longest - 1);

    if (kit::truth(exact_get(config, KIT_NAME("rw_separate")))) {
        if (!kit::truth(master)) {
            nb::object slave = exact_get(config, KIT_NAME("slave_no"));
            if (PyLong_Check(slave.ptr()))
                number = slave;
            else
                number = random_int(masters, last_server);
        }
    } else {
        number = random_int(zero, last_server);
    }

    nb::dict server;
    for (nb::handle pair : lists.items()) {
        nb::handle list = pair[1];
        nb::object length = nb::int_(PyList_GET_SIZE(list.ptr()));
        bool inside = kit::truth(kit::owned(PyObject_RichCompare(number.ptr(), length.ptr(), Py_LT)));
        server[pair[0]] = inside ? kit::owned(PyObject_GetItem(list.ptr(), number.ptr()))
                                 : nb::borrow(PyList_GET_ITEM(list.ptr(),
                                                              PyList_GET_SIZE(list.ptr()) - 1));
    }
    return call_method_kw(self, KIT_NAME("connect"), {server, number}, KW_LINK());
}

// ---------------------------------------------------------------------------
// The connection report: settings with their secrets withheld
// ---------------------------------------------------------------------------

const char *const MASK = "******";

bool ascii_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// Whether the characters [begin, end) of `t` hold `word` (lower-case ASCII)
// in any letter case.
bool holds_word(const kit::TextView &t, Py_ssize_t begin, Py_ssize_t end, const char *word) {
    const Py_ssize_t len = (Py_ssize_t) std::char_traits<char>::length(word);
    for (Py_ssize_t i = begin; i + len <= end; ++i) {
        Py_ssize_t j = 0;
        while (j < len) {
            Py_UCS4 c = t[i + j];
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            if (c != (Py_UCS4) word[j])
                break;
            ++j;
        }
        if (j == len)
            return true;
    }
    return false;
}

// A name that marks a secret: it holds "password", "passwd", "pwd" or
// "secret" in any letter case ("PWD", "db_password", "key_password").
bool secret_name(const kit::TextView &t, Py_ssize_t begin, Py_ssize_t end) {
    for (const char *word : {"password", "passwd", "pwd", "secret"})
        if (holds_word(t, begin, end, word))
            return true;
    return false;
}

bool secret_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    const kit::TextView t(key.ptr());
    return secret_name(t, 0, t.size());
}

bool dsn_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    const kit::TextView t(key.ptr());
    return holds_word(t, 0, t.size(), "dsn");
}

// A "dsn" text with its credentials withheld, in each of its spellings:
// - a URL, "scheme://user:password@host/db?…": everything between "://"
//   and the last "@", so that a password holding "/", "?", "#" or "@" is
//   withheld whole (an "@" further on, in a query value, withholds the host
//   too: more is hidden, never less);
// - "user:password@tcp(host:port)/db", "user:password@/db" and
//   "user:password@host/db": everything before the last "@" that is
//   followed by "proto(" or "/", and, for a text that starts with
//   "user:", everything before the last "@";
// - key=value pairs, on their own ("Server=db;Password='x';…", "mysql:host=
//   db;password=x") or in a URL's query ("?user=u&password=x"): the value of
//   every key whose name marks a secret; a value in quotes ('…' or "…", a
//   doubled quote inside) or braces ({…}, "}}" inside) is withheld whole,
//   also when it holds ";"; any other value up to the next ";" (or "&" in a
//   query).
// The parts withheld are each shown as "******".
nb::object withhold_text(nb::handle dsn) {
    if (!PyUnicode_Check(dsn.ptr()))
        return nb::borrow(dsn);
    const kit::TextView t(dsn.ptr());
    const Py_ssize_t n = t.size();
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> hide;

    Py_ssize_t last_at = -1;
    for (Py_ssize_t i = n - 1; i >= 0; --i)
        if (t[i] == '@') {
            last_at = i;
            break;
        }
    // scheme "://"
    Py_ssize_t authority = -1;
    if (ascii_letter(t[0])) {
        Py_ssize_t i = 1;
        while (i < n && (ascii_letter(t[i]) || ascii_digit(t[i]) || t[i] == '+' || t[i] == '.' || t[i] == '-'))
            ++i;
        if (t[i] == ':' && t[i + 1] == '/' && t[i + 2] == '/')
            authority = i + 3;
    }
    if (authority >= 0) {
        if (last_at >= authority)
            hide.emplace_back(authority, last_at);
    } else if (last_at >= 0) {
        Py_ssize_t first_colon = -1, first_pair = -1;
        for (Py_ssize_t i = 0; i < last_at; ++i) {
            if (t[i] == ':' && first_colon < 0)
                first_colon = i;
            if ((t[i] == '=' || t[i] == ';') && first_pair < 0)
                first_pair = i;
        }
        Py_ssize_t end = -1;
        if (first_colon >= 0 && (first_pair < 0 || first_colon < first_pair))
            end = last_at;
        else
            for (Py_ssize_t i = last_at; i >= 0 && end < 0; --i) {
                if (t[i] != '@')
                    continue;
                Py_ssize_t j = i + 1;
                while (j < n && (ascii_letter(t[j]) || ascii_digit(t[j]) || t[j] == '_'))
                    ++j;
                if ((j > i + 1 && t[j] == '(') || (j == i + 1 && t[j] == '/'))
                    end = i;
            }
        if (end >= 0)
            hide.emplace_back(0, end);
    }

    auto key_char = [&](Py_UCS4 c) {
        return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t';
    };
    for (Py_ssize_t eq = 0; eq < n; ++eq) {
        if (t[eq] != '=')
            continue;
        Py_ssize_t begin = eq;
        while (begin > 0 && key_char(t[begin - 1]))
            --begin;
        if (!secret_name(t, begin, eq))
            continue;
        const bool query = begin > 0 && (t[begin - 1] == '?' || t[begin - 1] == '&');
        Py_ssize_t v = eq + 1;
        while (v < n && (t[v] == ' ' || t[v] == '\t'))
            ++v;
        Py_ssize_t end = v;
        const Py_UCS4 open = t[v];
        if (v < n && (open == '\'' || open == '"' || open == '{')) {
            const Py_UCS4 close = open == '{' ? '}' : open;
            end = n;
            for (Py_ssize_t j = v + 1; j < n; ++j) {
                if (t[j] != close)
                    continue;
                if (j + 1 < n && t[j + 1] == close) {
                    ++j;
                    continue;
                }
                end = j + 1;
                break;
            }
        } else {
            while (end < n && t[end] != ';' && !(query && t[end] == '&'))
                ++end;
        }
        hide.emplace_back(v, end);
        eq = std::max(eq, end - 1);
    }
    if (hide.empty())
        return nb::borrow(dsn);

    std::sort(hide.begin(), hide.end());
    kit::Rewriter out(dsn.ptr(), false);
    nb::str mask(MASK);
    Py_ssize_t begin = hide[0].first, end = hide[0].second;
    for (size_t k = 1; k <= hide.size(); ++k) {
        if (k < hide.size() && hide[k].first <= end) {
            end = std::max(end, hide[k].second);
            continue;
        }
        out.replace(begin, end, mask);
        if (k < hide.size()) {
            begin = hide[k].first;
            end = hide[k].second;
        }
    }
    return out.finish();
}

// A copy of a setting's value as the report shows it: in every mapping, at
// any depth, the value of an entry whose name marks a secret is "******";
// under an entry whose name holds "dsn", every text has its credentials
// withheld. Mappings (as plain dicts), lists and tuples are copied; other
// values are shown as they are. `copies` maps a container already copied
// (by identity, and whether it lies under a "dsn") to its copy, so a
// container that holds itself is shown holding its copy.
nb::object withhold(nb::handle value, bool in_dsn, nb::dict &copies) {
    PyObject *v = value.ptr();
    const bool mapping = PyDict_Check(v), list = PyList_Check(v), tuple = PyTuple_Check(v);
    if (!mapping && !list && !tuple)
        return in_dsn ? withhold_text(value) : nb::borrow(value);

    nb::object id = nb::make_tuple(kit::owned(PyLong_FromVoidPtr(v)), nb::bool_(in_dsn));
    if (PyObject *done = PyDict_GetItemWithError(copies.ptr(), id.ptr()))
        return nb::borrow(done);
    if (PyErr_Occurred())
        throw nb::python_error();
    kit::RecursionGuard guard(" while withholding secrets from the settings");

    if (mapping) {
        nb::dict copy;
        copies[id] = copy;
        // The entries as stored: no method of a subclass runs here.
        nb::object entries = kit::owned(PyDict_Items(v));
        for (nb::handle entry : entries) {
            nb::handle key = PyTuple_GET_ITEM(entry.ptr(), 0);
            nb::handle item = PyTuple_GET_ITEM(entry.ptr(), 1);
            if (secret_key(key))
                kit::check(PyDict_SetItem(copy.ptr(), key.ptr(), nb::str(MASK).ptr()));
            else
                kit::check(PyDict_SetItem(copy.ptr(), key.ptr(),
                                          withhold(item, in_dsn || dsn_key(key), copies).ptr()));
        }
        return std::move(copy);
    }
    nb::list items;
    if (list)
        copies[id] = items;
    nb::object snapshot = kit::owned(list ? PyList_GetSlice(v, 0, PyList_GET_SIZE(v)) : PySequence_List(v));
    for (nb::handle item : snapshot)
        items.append(withhold(item, in_dsn, copies));
    if (tuple)
        return nb::tuple(items);
    return std::move(items);
}

// The settings as the connection report shows them.
nb::object report_view(nb::handle config) {
    nb::dict copies;
    return withhold(config, false, copies);
}

nb::object connect_link(nb::handle self, nb::handle config, nb::handle number) {
    kit::arg_dict(config, "config");
    nb::object links = nb::getattr(self, LINKS());
    if (kit::check(PySequence_Contains(links.ptr(), number.ptr())))
        return kit::owned(PyObject_GetItem(links.ptr(), number.ptr()));

    // The driver's own settings are never handed over: opening may change
    // the mapping it is given.
    nb::object settings = nb::borrow(config);
    if (config.is_none() || PyDict_GET_SIZE(config.ptr()) == 0)
        settings = imported[KIT_NAME("copy")].attr("deepcopy")(nb::getattr(self, CONFIG()));

    return kit::catching(
        [&]() -> nb::object {
            nb::object clock = imported[KIT_NAME("time")].attr("time");
            nb::object start = clock();
            nb::object link = call_method_kw(self, KIT_NAME("_createConnection"), {settings});
            if (kit::truth(exact_get(settings, KIT_NAME("trigger_sql")))) {
                nb::object used = kit::owned(PyNumber_Subtract(clock().ptr(), start.ptr()));
                nb::object line = kit::owned(
                    PyNumber_Remainder(nb::str("CONNECT:[ UseTime: %fs]").ptr(), used.ptr()));
                kit::print(line, report_view(settings));
            }
            kit::check(PyObject_SetItem(nb::getattr(self, LINKS()).ptr(), number.ptr(), link.ptr()));
            return link;
        },
        [&](nb::python_error &e) -> nb::object {
            nb::setattr(self, KIT_NAME("_error"), e.value());
            if (debug_on(self))
                kit::print_exc(e);
            return nb::none();
        });
}

nb::object close_links(nb::handle self) {
    kit::diag(MODULE, "close", "关闭连接");
    nb::setattr(self, DEPTH(), nb::int_(0));
    nb::setattr(self, KIT_NAME("_isTransactionBegin"), nb::handle(Py_False));
    // An XA branch ends with its session on the server; a kept identifier
    // would leave every later write uncommitted.
    nb::setattr(self, KIT_NAME("_transactionXId"), nb::none());
    // So does a transaction the server ended by itself.
    if (kit::optional_attr(self, KIT_NAME("_transactionEnded")).is_valid())
        nb::setattr(self, KIT_NAME("_transactionEnded"), nb::none());
    nb::object links = nb::getattr(self, LINKS());
    for (nb::handle link : nb::list(links.attr("values")())) {
        kit::catching(
            [&]() -> int {
                link.attr("close")();
                return 0;
            },
            [&](nb::python_error &e) -> int {
                kit::print(e.value());
                return 0;
            });
    }
    nb::setattr(self, LINK(), nb::none());
    nb::setattr(self, LINK_READ(), nb::none());
    nb::setattr(self, LINK_WRITE(), nb::none());
    nb::setattr(self, LINKS(), nb::dict());
    return nb::none();
}

// ---------------------------------------------------------------------------
// Statement interface
// ---------------------------------------------------------------------------

nb::object new_query(nb::handle self) {
    nb::object cls = call_method_kw(self, KIT_NAME("getQueryClass"), {});
    return cls("driver"_a = self);
}

nb::object table(nb::handle self, nb::handle table) {
    return call_method_kw(call_method_kw(self, KIT_NAME("newQuery"), {}), KIT_NAME("table"), {table});
}

nb::object name(nb::handle self, nb::handle name) {
    return call_method_kw(call_method_kw(self, KIT_NAME("newQuery"), {}), KIT_NAME("name"), {name});
}

nb::object select_query(nb::handle self, nb::handle query) {
    nb::object builder = nb::getattr(self, KIT_NAME("_builder"));
    nb::object text = builder.attr("select")("query"_a = query);
    kit::print("执行查询操作：", text);
    return kit::result_list(nb::none());
}

// The `master` that a read hands on: the read-master flag while it is set.
nb::handle read_master(nb::handle self, nb::handle master, nb::object &flag) {
    flag = nb::getattr(self, READ_MASTER());
    return kit::truth(flag) ? nb::handle(flag) : master;
}

nb::object run_read(nb::handle self, nb::handle sql, nb::handle bind, nb::handle master,
                    nb::handle callback) {
    kit::arg_str(sql, "sql");
    nb::object flag;
    nb::handle m = read_master(self, master, flag);
    return kit::call_in_order(self, KIT_NAME("_executeSQL"), {sql, bind, m, callback},
                              KW_SQL_BIND_MASTER_CALLBACK());
}

nb::object query(nb::handle self, nb::handle sql, nb::handle bind, nb::handle master) {
    return kit::result_list(run_read(self, sql, bind, master, KIT_NAME("fetchall")));
}

nb::object fetchone(nb::handle self, nb::handle sql, nb::handle bind, nb::handle master) {
    return kit::result_dict(run_read(self, sql, bind, master, KIT_NAME("fetchone")));
}

nb::object execute(nb::handle self, nb::handle sql, nb::handle bind) {
    kit::arg_str(sql, "sql");
    return kit::call_in_order(self, KIT_NAME("_executeSQL"), {sql, bind, Py_True}, KW_SQL_BIND_MASTER());
}

nb::object statement(nb::handle self, nb::handle sql, nb::handle bind) {
    kit::arg_str(sql, "sql");
    kit::call_in_order(self, KIT_NAME("_executeSQL"), {sql, bind}, KW_SQL_BIND());
    return nb::none();
}

// The statement of `value` and `column`: the text given, else none.
nb::handle statement_of(nb::handle query) {
    return PyUnicode_Check(query.ptr()) ? query : nb::handle(Py_None);
}

nb::object value(nb::handle self, nb::handle query, nb::handle field, nb::handle fallback) {
    kit::arg_str(field, "field");
    nb::object row = call_method_kw(self, KIT_NAME("fetchone"), {statement_of(query), Py_None, Py_True},
                                 KW_SQL_BIND_MASTER());
    return get_ic(row, field, fallback);
}

nb::object column(nb::handle self, nb::handle query, nb::handle column, nb::handle key) {
    kit::arg_str(key, "key");
    nb::object rows = call_method_kw(self, KIT_NAME("fetchall"), {statement_of(query), Py_None, Py_True},
                                  KW_SQL_BIND_MASTER());
    nb::list values;
    if (utils_empty(rows))
        return std::move(values);
    for (nb::handle row : rows)
        values.append(get_ic(row, column, nb::none()));
    return kit::result_list(std::move(values));
}

nb::object prepare_sql(nb::handle, nb::handle sql, nb::handle bind) {
    kit::arg_str(sql, "sql");
    if (sql.is_none())
        kit::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "strip");
    return nb::make_tuple(kit::strip(sql), bind);
}

nb::object last_sql(nb::handle self) {
    kit::sqlite_trace::flush(self);
    return kit::result_str(nb::getattr(self, KIT_NAME("_queryStr")));
}

nb::object last_error(nb::handle self) { return nb::getattr(self, KIT_NAME("_error")); }

// ---------------------------------------------------------------------------
// SQL text for logs
// ---------------------------------------------------------------------------

// The two-character replacement of a code point below 128, or 0.
char special(Py_UCS4 c) {
    switch (c) {
        case 0: return '0';
        case 10: return 'n';
        case 13: return 'r';
        case 26: return 'Z';
        case 34: return '"';
        case 39: return '\'';
        case 92: return '\\';
        default: return 0;
    }
}

// `text.translate(_special_chars_map)`, optionally between double quotes.
nb::str translate(nb::handle text, bool quoted) {
    PyObject *s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t extra = quoted ? 2 : 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (special(PyUnicode_READ(kind, data, i)))
            ++extra;
    if (extra == 0 && PyUnicode_CheckExact(s))
        return nb::borrow<nb::str>(text);
    PyObject *r = PyUnicode_New(n + extra, PyUnicode_MAX_CHAR_VALUE(s));
    if (!r)
        throw nb::python_error();
    const int rkind = PyUnicode_KIND(r);
    void *rdata = PyUnicode_DATA(r);
    Py_ssize_t j = 0;
    if (quoted)
        PyUnicode_WRITE(rkind, rdata, j++, '"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (char e = special(c)) {
            PyUnicode_WRITE(rkind, rdata, j++, '\\');
            PyUnicode_WRITE(rkind, rdata, j++, (Py_UCS4) e);
        } else {
            PyUnicode_WRITE(rkind, rdata, j++, c);
        }
    }
    if (quoted)
        PyUnicode_WRITE(rkind, rdata, j++, '"');
    return nb::steal<nb::str>(r);
}

nb::object escape_string(nb::handle, nb::handle value) {
    if (PyUnicode_Check(value.ptr()))
        return translate(value, true);
    return translate(nb::str(value), false);
}

// The values written into the statement where its placeholders stand, read
// as the driver's own SQL reads it (SQLite for the type "sqlite", MySQL
// otherwise): "?" for values in a list or tuple, ":name" for the keys of a
// mapping, only outside quoted text and comments, a name only as a whole
// name. A "%" is text like any other. A placeholder without a key stays as
// it is; a count of "?" that differs from the count of values raises the
// TypeError of text formatting.
nb::object real_sql(nb::handle self, nb::handle sql, nb::handle bind) {
    nb::object result = PyUnicode_CheckExact(sql.ptr())
                            ? nb::borrow(sql)
                            : imported[KIT_NAME("copy")].attr("deepcopy")(sql);
    if (utils_empty(bind))
        return kit::result_str(std::move(result));
    const bool listed = PyList_Check(bind.ptr()) || PyTuple_Check(bind.ptr());
    if (!listed && !PyDict_Check(bind.ptr()))
        return kit::result_str(std::move(result));
    if (!PyUnicode_Check(result.ptr())) {
        if (result.is_none())
            kit::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "replace");
        kit::result_str(std::move(result));
    }

    nb::object type = setting(self, KIT_NAME("type"));
    const kit::Dialect dialect =
        PyUnicode_Check(type.ptr()) && PyUnicode_GET_LENGTH(type.ptr()) == 6 &&
                holds_word(kit::TextView(type.ptr()), 0, 6, "sqlite")
            ? kit::Dialect::sqlite
            : kit::Dialect::mysql;
    nb::object escape = self.attr("escape_string");
    // An escaped value as text (an override of escape_string may give
    // something else).
    auto escaped = [&](nb::handle value) -> nb::object {
        nb::object text = escape(value);
        return PyUnicode_CheckExact(text.ptr()) ? text : kit::owned(PyObject_Str(text.ptr()));
    };
    PyObject *text = result.ptr();
    kit::Rewriter out(text, false);

    if (listed) {
        std::vector<nb::object> values;
        for (nb::handle item : bind)
            values.push_back(escaped(item));
        size_t next = 0;
        kit::scan_placeholders(text, dialect, '?', [&](Py_ssize_t at, Py_ssize_t end) {
            if (next == values.size())
                kit::raise(PyExc_TypeError, "not enough arguments for format string");
            out.replace(at, end, values[next++]);
            return end;
        });
        if (next != values.size())
            kit::raise(PyExc_TypeError, "not all arguments converted during string formatting");
    } else {
        nb::object items = kit::owned(PySequence_List(kit::owned(PyMapping_Items(bind.ptr())).ptr()));
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        nb::list keys;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                kit::raise(PyExc_TypeError, "items() of the values gave %.200s, not a pair",
                           Py_TYPE(pair)->tp_name);
            keys.append(nb::handle(PyTuple_GET_ITEM(pair, 0)));
        }
        const kit::PlaceholderNames names(keys);
        std::vector<nb::object> values((size_t) count);  // escaped when first used
        kit::scan_placeholders(text, dialect, ':', [&](Py_ssize_t at, Py_ssize_t end) {
            nb::object name;
            const Py_ssize_t index = names.match(text, at, end, end, name);
            if (index < 0)
                return at + 1;
            nb::object &value = values[(size_t) index];
            if (!value.is_valid())
                value = escaped(PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), index), 1));
            out.replace(at, end, value);
            return end;
        });
    }
    return out.finish();
}

nb::list special_chars_map() {
    nb::list table;
    for (Py_UCS4 c = 0; c < 128; ++c) {
        if (char e = special(c)) {
            char pair[3] = {'\\', e, 0};
            table.append(nb::str(pair));
        } else {
            table.append(kit::owned(PyUnicode_FromOrdinal((int) c)));
        }
    }
    return table;
}

} // namespace

NB_MODULE(karnoth, m) {
    m.doc() = "Torvelo.database.driver.karnoth\n\n数据库驱动基类";
    for (const char *name : {"copy", "sys", "time", "random", "traceback"})
        m.attr(name) = nb::module_::import_(name);
    nb::module_ abc = nb::module_::import_("abc");
    m.attr("ABCMeta") = abc.attr("ABCMeta");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("importlib") = nb::module_::import_("importlib");
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Env", "Str", "Arr", "Config", "Utils", "Date"})
        m.attr(name) = helper.attr(name);
    m.attr("BaseQuery") = nb::module_::import_("Torvelo.database.query.ferlund").attr("BaseQuery");
    nb::object meta = nb::module_::import_("Torvelo.database.driver.meta.velisk")
                          .attr("MetaDataInterface");
    nb::object trans = nb::module_::import_("Torvelo.database.driver.transaction.ostrevan")
                           .attr("TransactionInterface");
    m.attr("MetaDataInterface") = meta;
    m.attr("TransactionInterface") = trans;
    imported.bind(m);

    const auto none = nb::none();
    nb::object cls =
        kit::Class(m, "BaseDriver", nb::make_tuple(meta, trans), kit::abc_meta())
            .method("__init__", init, "config"_a.none(),
                    nb::sig("def __init__(self, config: dict) -> None"),
                    "初始化数据库驱动\n:param config: 数据库连接配置\n:return: None")
            .property("dbType", db_type, "数据库类型\n:return: str")
            .method("getConfig", get_config, "key"_a.none() = none, "default"_a.none() = none,
                    nb::sig("def getConfig(self, key: str = None, default=None)"),
                    "获取数据库配置\n:param key: 配置名，为空时返回全部配置\n:param default: 默认值\n"
                    ":return: mixed")
            .abstract("_createConnection", "self, config",
                      "创建数据库连接\n:param config: 连接配置\n:return: Link")
            .abstract("_executeSQL", "self, sql: str, bind=None, master: bool = None, callback=None",
                      "执行数据库操作\n:param sql: SQL语句\n:param bind: 参数绑定\n"
                      ":param master: 是否使用主库\n:param callback: 返回结果的游标属性\n:return: mixed")
            .method("ping", ping, "connect"_a.none() = none, "reconnect"_a.none() = false,
                    nb::sig("def ping(self, connect=None, reconnect: bool = False) -> bool"),
                    "检查数据库连接是否可用\n:param connect: 数据库连接\n:param reconnect: 是否重连\n"
                    ":return: bool")
            .method("getConnection", get_connection, "master"_a.none() = false,
                    nb::sig("def getConnection(self, master: bool = False)"),
                    "获取数据库连接\n:param master: 是否使用主库\n:return: Link")
            .method("multiConnect", multi_connect, "master"_a.none() = false,
                    nb::sig("def multiConnect(self, master: bool = False)"),
                    "分布式数据库连接\n:param master: 是否使用主库\n:return: Link")
            // One mapping made here, shared by every call that omits
            // `config`; it is never written (an empty one is replaced by a
            // copy of the settings).
            .method("connect", connect_link, "config"_a.none() = nb::dict(), "linkNum"_a.none() = 0,
                    nb::sig("def connect(self, config: dict = {}, linkNum: int = 0)"),
                    "连接数据库\n:param config: 连接配置\n:param linkNum: 连接序号\n:return: Link")
            .method("close", close_links, nb::sig("def close(self) -> None"),
                    "关闭数据库连接\n:return: None")
            .method("getQueryClass", query_class, nb::sig("def getQueryClass(self)"),
                    "获取查询类\n:return: class")
            .method("getBuilderClass", builder_class, nb::sig("def getBuilderClass(self)"),
                    "获取SQL生成器类\n:return: class")
            .method("getBuilder", get_builder, nb::sig("def getBuilder(self)"),
                    "获取SQL生成器\n:return: Builder")
            .method("newQuery", new_query, nb::sig("def newQuery(self) -> BaseQuery"),
                    "创建新的查询对象\n:return: BaseQuery")
            .method("table", table, "table"_a.none(),
                    nb::sig("def table(self, table) -> BaseQuery"),
                    "指定数据表（含前缀）\n:param table: 表名\n:return: BaseQuery")
            .method("name", name, "name"_a.none(), nb::sig("def name(self, name) -> BaseQuery"),
                    "指定数据表（不含前缀）\n:param name: 表名\n:return: BaseQuery")
            .method("select", select_query, "query"_a.none(),
                    nb::sig("def select(self, query) -> list"),
                    "查找记录\n:param query: 查询对象\n:return: list")
            .method("value", value, "query"_a.none(), "field"_a.none(), "default"_a.none() = none,
                    nb::sig("def value(self, query, field: str, default=None)"),
                    "得到某个字段的值\n:param query: SQL语句\n:param field: 字段名\n"
                    ":param default: 默认值\n:return: mixed")
            .method("column", column, "query"_a.none(), "column"_a.none(), "key"_a.none() = "",
                    nb::sig("def column(self, query, column, key: str = '') -> list"),
                    "得到某个列的数组\n:param query: SQL语句\n:param column: 字段名\n"
                    ":param key: 索引\n:return: list")
            .method("query", query, "sql"_a.none(), "bind"_a.none() = none,
                    "master"_a.none() = false,
                    nb::sig("def query(self, sql: str, bind=None, master: bool = False) -> list"),
                    "执行查询，返回数据集\n:param sql: SQL语句\n:param bind: 参数绑定\n"
                    ":param master: 是否在主服务器读操作\n:return: list")
            .method("execute", execute, "sql"_a.none(), "bind"_a.none() = none,
                    nb::sig("def execute(self, sql: str, bind=None) -> tuple[bool, int]"),
                    "执行语句，返回影响的记录数\n:param sql: SQL语句\n:param bind: 参数绑定\n"
                    ":return: int")
            .method("statement", statement, "sql"_a.none(), "bind"_a.none() = none,
                    nb::sig("def statement(self, sql: str, bind=None)"),
                    "执行语句\n:param sql: SQL语句\n:param bind: 参数绑定\n:return: None")
            .method("fetchone", fetchone, "sql"_a.none(), "bind"_a.none() = none,
                    "master"_a.none() = false,
                    nb::sig("def fetchone(self, sql: str, bind=None, master: bool = False) -> dict"),
                    "查询一条记录\n:param sql: SQL语句\n:param bind: 参数绑定\n"
                    ":param master: 是否在主服务器读操作\n:return: dict")
            .method("fetchall", query, "sql"_a.none(), "bind"_a.none() = none,
                    "master"_a.none() = false,
                    nb::sig("def fetchall(self, sql: str, bind=None, master: bool = False) -> list"),
                    "查询全部记录\n:param sql: SQL语句\n:param bind: 参数绑定\n"
                    ":param master: 是否在主服务器读操作\n:return: list")
            .method("prepareSQL", prepare_sql, "sql"_a.none(), "bind"_a.none(),
                    nb::sig("def prepareSQL(self, sql: str, bind)"),
                    "预处理SQL语句\n:param sql: SQL语句\n:param bind: 参数绑定\n:return: tuple")
            .method("getLastSql", last_sql, nb::sig("def getLastSql(self) -> str"),
                    "获取最近一次执行的SQL语句\n:return: str")
            .method("getLastError", last_error, nb::sig("def getLastError(self)"),
                    "获取最近的错误信息\n:return: Exception")
            .method("getRealSql", real_sql, "sql"_a.none(), "bind"_a.none() = none,
                    nb::sig("def getRealSql(self, sql, bind=None) -> str"),
                    "根据参数绑定组装最终的SQL语句，便于调试\n:param sql: SQL语句\n"
                    ":param bind: 参数绑定\n:return: str")
            .method("escape_string", escape_string, "value"_a.none(),
                    nb::sig("def escape_string(self, value) -> str"),
                    "转义SQL中的值\n:param value: 值\n:return: str")
            .attr("_special_chars_map", special_chars_map())
            .finish();

    nb::object dict = cls.attr("__dict__");
    own.get_config = nb::object(dict["getConfig"]).release().ptr();
    own.ping = nb::object(dict["ping"]).release().ptr();
}
