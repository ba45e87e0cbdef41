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
#include <torvelo/statement_lock.hpp>
#include <torvelo/transaction.hpp>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <unordered_set>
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

// The drivers that opened a link in this process (a `weakref.WeakSet`).
// Made at load, deliberately never released.
PyObject *linked = nullptr;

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
bool blank(Py_UCS4 c) { return c == ' ' || c == '\t'; }

int hex_value(Py_UCS4 c) {
    if (ascii_digit(c))
        return (int) (c - '0');
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
        return (int) ((c | 0x20) - 'a' + 10);
    return -1;
}

// The bytes of a bytes or bytearray object read as characters, one each,
// the way `kit::TextView` reads a text.
class BytesView {
public:
    BytesView(const char *data, Py_ssize_t size) : data_((const unsigned char *) data), size_(size) {}
    Py_ssize_t size() const { return size_; }
    Py_UCS4 operator[](Py_ssize_t i) const { return i < size_ ? data_[i] : 0; }

private:
    const unsigned char *data_;
    Py_ssize_t size_;
};

// Whether the characters [begin, end) of `t` hold `word` (lower-case ASCII)
// in any letter case, a character written as "%XX" counting as the one it
// encodes ("pass%77ord").
template <typename View>
bool holds_word(const View &t, Py_ssize_t begin, Py_ssize_t end, const char *word) {
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_ssize_t at = i;
        const char *w = word;
        for (; *w && at < end; ++w) {
            Py_UCS4 c = t[at++];
            if (c == '%' && at + 2 <= end && hex_value(t[at]) >= 0 && hex_value(t[at + 1]) >= 0) {
                c = (Py_UCS4) (hex_value(t[at]) * 16 + hex_value(t[at + 1]));
                at += 2;
            }
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            if (c != (Py_UCS4) *w)
                break;
        }
        if (!*w)
            return true;
    }
    return false;
}

// A name that marks a secret: it holds "pass" (so "password", "passwd",
// "passphrase"), "pw" (so "pwd"), "secret", "token", "credential", an API
// key ("api_key", "apikey", "api-key") or "auth" (what stands under "auth"
// is a means to log in, whatever its shape) in any letter case ("PWD",
// "db_pass", "key_password", "Access_Token", "ApiKey").
template <typename View> bool secret_name(const View &t, Py_ssize_t begin, Py_ssize_t end) {
    for (const char *word : {"pass", "pw", "secret", "token", "credential", "api_key", "apikey",
                             "api-key", "auth"})
        if (holds_word(t, begin, end, word))
            return true;
    return false;
}

// Whether `name`, a text, bytes or a bytearray, holds a secret word (or,
// with `word`, that word); a name of any other type marks nothing.
// `test` of a name's characters: of a text, bytes or a bytearray; false for
// a name of any other type.
template <typename Test> bool test_name(PyObject *n, Test &&test) {
    if (PyUnicode_Check(n))
        return test(kit::TextView(n));
    if (PyBytes_Check(n))
        return test(BytesView(PyBytes_AS_STRING(n), PyBytes_GET_SIZE(n)));
    if (PyByteArray_Check(n))
        return test(BytesView(PyByteArray_AS_STRING(n), PyByteArray_GET_SIZE(n)));
    return false;
}

bool marks(nb::handle name, const char *word = nullptr) {
    return test_name(name.ptr(), [&](const auto &t) {
        return word ? holds_word(t, 0, t.size(), word) : secret_name(t, 0, t.size());
    });
}

bool secret_key(nb::handle key) { return marks(key); }
bool dsn_key(nb::handle key) { return marks(key, "dsn"); }

// Where a value in quotes (or braces) that opens at `v` ends: just past its
// closing mark, or at the end of the text when it is never closed. Read once
// with a doubled closing mark standing for itself and once with a backslash
// escaping the next character; the later end is taken, so that the whole
// value is covered under either convention.
Py_ssize_t quoted_end(const kit::TextView &t, Py_ssize_t v, Py_UCS4 close) {
    const Py_ssize_t n = t.size();
    Py_ssize_t latest = v + 1;
    for (bool backslash : {false, true}) {
        Py_ssize_t end = n;
        for (Py_ssize_t j = v + 1; j < n; ++j) {
            if (backslash && t[j] == '\\') {
                ++j;
                continue;
            }
            if (t[j] != close)
                continue;
            if (!backslash && t[j + 1] == close) {
                ++j;
                continue;
            }
            end = j + 1;
            break;
        }
        latest = std::max(latest, end);
    }
    return std::min(latest, n);
}

// Whether what follows a separator at `at` starts another pair ("name=",
// blanks allowed around the name) or only blanks end the text: only then
// does the separator end the value before it.
bool pair_follows(const kit::TextView &t, Py_ssize_t at) {
    const Py_ssize_t n = t.size();
    while (at < n && blank(t[at]))
        ++at;
    if (at == n)
        return true;
    const Py_ssize_t name = at;
    while (at < n && (ascii_letter(t[at]) || ascii_digit(t[at]) || t[at] == '_' || t[at] == '-' ||
                      t[at] == '.' || t[at] == '%'))
        ++at;
    if (at == name)
        return false;
    while (at < n && blank(t[at]))
        ++at;
    return t[at] == '=';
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
//   db;password=x", "host=db password=x") or in a URL's query
//   ("?user=u&password=x"): the value of every key whose name marks a
//   secret, "%XX" in the name read as the character it encodes. A value in
//   quotes ('…' or "…") or braces ({…}) is withheld at least to its closing
//   mark, whether a doubled mark or a backslash escapes one inside. Every
//   value runs on to the first ";" (or "&" in a query) that another "name="
//   follows, after a quoted part also to a blank that one follows, a
//   backslash escaping the character after it: an unencoded separator
//   inside the value keeps it whole.
// The parts withheld are each shown as "******". A text in any other form is
// withheld whole: one that opens as JSON does ("{" or "["), and one that
// still names a secret outside the pairs read above ("password: x",
// "--password x", "<pwd>x</pwd>").
//
// A text under any other name (`dsn` false) is read as a URL only: what
// stands between "://" and the last "@", and the values of a query's
// secret names ("file:app.db?password=x"); the rest is shown as it is.
nb::object withhold_text(nb::handle dsn, bool whole = true) {
    const kit::TextView t(dsn.ptr());
    const Py_ssize_t n = t.size();
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> hide, names;

    Py_ssize_t first = 0;
    while (first < n && Py_UNICODE_ISSPACE(t[first]))
        ++first;
    if (whole && (t[first] == '{' || t[first] == '['))
        return nb::str(MASK);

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
    } else if (whole && last_at >= 0) {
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
        return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.' || c == '%' || blank(c);
    };
    for (Py_ssize_t eq = 0; eq < n; ++eq) {
        if (t[eq] != '=')
            continue;
        Py_ssize_t begin = eq;
        while (begin > 0 && key_char(t[begin - 1]))
            --begin;
        const bool query = begin > 0 && (t[begin - 1] == '?' || t[begin - 1] == '&');
        if (!secret_name(t, begin, eq) || (!whole && !query))
            continue;
        names.emplace_back(begin, eq);
        const Py_UCS4 separator = query ? '&' : ';';
        // Blanks around "=" belong to a key=value text, not to a URL.
        Py_ssize_t v = eq + 1;
        while (!query && v < n && blank(t[v]))
            ++v;
        Py_ssize_t end = v;
        const Py_UCS4 open = t[v];
        const bool quoted = v < n && (open == '\'' || open == '"' || open == '{');
        if (quoted)
            end = quoted_end(t, v, open == '{' ? '}' : open);
        // On to a separator that another pair follows (after a quoted part
        // of a key=value text, a blank does as well).
        while (end < n && !((t[end] == separator || (quoted && !query && blank(t[end]))) &&
                            pair_follows(t, end + 1)))
            end += t[end] == '\\' ? 2 : 1;
        end = std::min(end, n);
        hide.emplace_back(v, end);
        eq = std::max(eq, end - 1);
    }

    // What stays in view of a dsn must name no secret.
    if (whole) {
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> covered(hide);
        covered.insert(covered.end(), names.begin(), names.end());
        std::sort(covered.begin(), covered.end());
        Py_ssize_t seen = 0;
        for (const auto &range : covered) {
            if (range.first > seen && secret_name(t, seen, range.first))
                return nb::str(MASK);
            seen = std::max(seen, range.second);
        }
        if (seen < n && secret_name(t, seen, n))
            return nb::str(MASK);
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

// The settings as the connection report shows them: the text that printing
// them would give, with every secret withheld.
// - In a mapping of any kind (a dict, or anything with `keys()` and item
//   access, such as `UserDict`, `ChainMap` or a mapping proxy), the value
//   of a key whose name marks a secret, a text or bytes, is "******"; it is
//   not even read. Mappings are shown as dicts.
// - In a list, tuple, set, frozenset or deque, a pair whose first item is
//   such a name has its second item withheld ("password", "x").
// - An object shows its attributes (its own dict, its slots, a named
//   tuple's fields) with the same rule; while nothing in them is withheld
//   or shown otherwise than its own repr would, the object's own repr is
//   used, otherwise "Type(name=value, …)". An object whose class holds or
//   computes a value under a secret name (a property, a class attribute)
//   is withheld whole: what its own repr would show of it is unknown.
// - Under a name that holds "dsn", every text has its credentials withheld
//   (`withhold_text`); mappings and sequences are read on, none, booleans
//   and numbers shown; a dsn of any other kind (bytes, an object) is
//   withheld whole. Under any other name, a text that is a URL has its
//   user information and its query's secrets withheld.
// A container met again inside itself is shown as "{...}", "[...]", "(...)"
// or "Type(...)", as the interpreter shows one.
class ReportView {
public:
    nb::str show(nb::handle settings) { return nb::borrow<nb::str>(value(settings, false).text); }

private:
    struct Shown {
        nb::object text;
        bool own; // the value's own repr
    };

    // Marks a value as being shown for the life of the object.
    class Entered {
    public:
        Entered(std::unordered_set<PyObject *> &active, PyObject *value)
            : guard_(" while withholding secrets from the settings"), active_(active), value_(value) {
            active_.insert(value_);
        }
        ~Entered() { active_.erase(value_); }

    private:
        kit::RecursionGuard guard_;
        std::unordered_set<PyObject *> &active_;
        PyObject *value_;
    };

    enum class Kind { dict, mapping, list, tuple, set, frozenset, deque, other };

    std::unordered_set<PyObject *> active_;
    nb::object deque_;

    static Shown own(nb::handle value) { return {kit::owned(PyObject_Repr(value.ptr())), true}; }
    static Shown masked() {
        static PyObject *text = kit::owned(PyObject_Repr(nb::str(MASK).ptr())).release().ptr();
        return {nb::borrow(text), false};
    }
    static nb::object join(const char *separator, const nb::list &parts) {
        return kit::owned(PyUnicode_Join(nb::str(separator).ptr(), parts.ptr()));
    }
    static nb::object type_name(PyTypeObject *type) {
        nb::object name = kit::optional_attr((PyObject *) type, KIT_NAME("__qualname__"));
        if (name.is_valid() && PyUnicode_Check(name.ptr()))
            return name;
        return nb::str(type->tp_name);
    }

    Kind kind_of(PyObject *v) {
        if (PyDict_Check(v))
            return Kind::dict;
        if (PyList_Check(v))
            return Kind::list;
        if (PyTuple_Check(v))
            return Kind::tuple;
        if (PyFrozenSet_Check(v))
            return Kind::frozenset;
        if (PyAnySet_Check(v))
            return Kind::set;
        if (!deque_.is_valid())
            deque_ = kit::import_module("collections").attr("deque");
        if (PyType_Check(deque_.ptr()) && PyObject_TypeCheck(v, (PyTypeObject *) deque_.ptr()))
            return Kind::deque;
        if (PyMapping_Check(v) && kit::optional_attr(v, KIT_NAME("keys")).is_valid())
            return Kind::mapping;
        return Kind::other;
    }

    Shown value(nb::handle v, bool in_dsn) {
        PyObject *o = v.ptr();
        if (PyUnicode_Check(o)) {
            nb::object shown = withhold_text(v, in_dsn);
            return {kit::owned(PyObject_Repr(shown.ptr())), shown.ptr() == o};
        }
        if (o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyComplex_Check(o))
            return own(v);
        if (PyType_Check(o) || PyModule_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o))
            return in_dsn ? masked() : own(v);
        const Kind kind = kind_of(o);
        if (kind == Kind::other)
            return in_dsn ? masked() : object(v);
        if (active_.count(o))
            return {nb::str(kind == Kind::list || kind == Kind::deque ? "[...]"
                            : kind == Kind::tuple                     ? "(...)"
                                                                      : "{...}"),
                    true};
        Entered entered(active_, o);
        if (kind == Kind::dict || kind == Kind::mapping)
            return entries(v, kind, in_dsn);
        return items(v, kind, in_dsn);
    }

    Shown entries(nb::handle v, Kind kind, bool in_dsn) {
        PyObject *o = v.ptr();
        // A dict's entries as stored (no method of a subclass runs here); a
        // mapping's keys, and the value of each key that is not withheld.
        nb::object entries = kit::owned(kind == Kind::dict ? PyDict_Items(o) : PyMapping_Keys(o));
        nb::list parts;
        bool same = PyDict_CheckExact(o);
        for (nb::handle entry : entries) {
            nb::handle key = kind == Kind::dict ? nb::handle(PyTuple_GET_ITEM(entry.ptr(), 0)) : entry;
            Shown item = secret_key(key) ? masked()
                         : kind == Kind::dict
                             ? value(PyTuple_GET_ITEM(entry.ptr(), 1), in_dsn || dsn_key(key))
                             : value(kit::owned(PyObject_GetItem(o, key.ptr())), in_dsn || dsn_key(key));
            same = same && item.own;
            parts.append(kit::concat(kit::concat(kit::owned(PyObject_Repr(key.ptr())), nb::str(": ")),
                                     item.text));
        }
        return {kit::concat(kit::concat(nb::str("{"), join(", ", parts)), nb::str("}")), same};
    }

    // Whether the first item of a pair reads as a name: a text or bytes of
    // letters, digits, "_", "-", ".", "%" and blanks ("password", "db-pwd"),
    // not a text such as a dsn that merely holds a secret word.
    static bool is_name(PyObject *item) {
        auto name = [](const auto &t) {
            if (t.size() == 0)
                return false;
            for (Py_ssize_t i = 0; i < t.size(); ++i) {
                const Py_UCS4 c = t[i];
                if (!(ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.' || c == '%' ||
                      blank(c)))
                    return false;
            }
            return true;
        };
        return test_name(item, name);
    }

    // A named tuple's field names: the class's `_fields`, when it is a tuple
    // of texts, one per item.
    static nb::object fields_of(PyObject *tuple) {
        PyObject *fields = kit::class_entry((PyObject *) Py_TYPE(tuple), KIT_NAME("_fields"));
        if (!fields || !PyTuple_CheckExact(fields) || PyTuple_GET_SIZE(fields) != PyTuple_GET_SIZE(tuple))
            return nb::object();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i)
            if (!PyUnicode_Check(PyTuple_GET_ITEM(fields, i)))
                return nb::object();
        return nb::borrow(fields);
    }

    Shown items(nb::handle v, Kind kind, bool in_dsn) {
        PyObject *o = v.ptr();
        // A list's or a tuple's items as stored; a set's or a deque's by iteration.
        nb::object snapshot = kit::owned(kind == Kind::list    ? PyList_GetSlice(o, 0, PyList_GET_SIZE(o))
                                         : kind == Kind::tuple ? PyList_New(0)
                                                               : PySequence_List(o));
        for (Py_ssize_t i = 0; kind == Kind::tuple && i < PyTuple_GET_SIZE(o); ++i)
            kit::check(PyList_Append(snapshot.ptr(), PyTuple_GET_ITEM(o, i)));
        const Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
        nb::object fields = kind == Kind::tuple ? fields_of(o) : nb::object();
        // A pair: a name and its value.
        nb::handle name = n == 2 && is_name(PyList_GET_ITEM(snapshot.ptr(), 0))
                              ? nb::handle(PyList_GET_ITEM(snapshot.ptr(), 0))
                              : nb::handle();
        const bool pair_secret = name.is_valid() && secret_key(name);
        const bool pair_dsn = name.is_valid() && dsn_key(name);

        nb::list parts;
        bool same = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle field = fields.is_valid() ? nb::handle(PyTuple_GET_ITEM(fields.ptr(), i)) : nb::handle();
            const bool second = i == 1;
            Shown item = (field.is_valid() && secret_key(field)) || (second && pair_secret)
                             ? masked()
                             : value(PyList_GET_ITEM(snapshot.ptr(), i),
                                     in_dsn || (field.is_valid() && dsn_key(field)) || (second && pair_dsn));
            same = same && item.own;
            parts.append(field.is_valid() ? kit::concat(kit::concat(field, nb::str("=")), item.text)
                                          : item.text);
        }
        nb::object inner = join(", ", parts);
        if (fields.is_valid())
            return same ? own(v) : Shown{framed(type_name(Py_TYPE(o)), inner), false};
        switch (kind) {
        case Kind::list:
            return {kit::concat(kit::concat(nb::str("["), inner), nb::str("]")), same && PyList_CheckExact(o)};
        case Kind::tuple:
            return {kit::concat(kit::concat(nb::str("("), inner), nb::str(n == 1 ? ",)" : ")")),
                    same && PyTuple_CheckExact(o)};
        case Kind::set:
        case Kind::frozenset: {
            const char *word = kind == Kind::set ? "set" : "frozenset";
            nb::object text = n == 0 ? framed(nb::str(word), nb::str(""))
                                     : kit::concat(kit::concat(nb::str("{"), inner), nb::str("}"));
            if (n && kind == Kind::frozenset)
                text = framed(nb::str(word), text);
            return {text, same && (PySet_CheckExact(o) || PyFrozenSet_CheckExact(o))};
        }
        default:
            return {framed(nb::str("deque"), kit::concat(kit::concat(nb::str("["), inner), nb::str("]"))), false};
        }
    }

    static bool dunder(PyObject *name) {
        if (!PyUnicode_Check(name))
            return false;
        const kit::TextView t(name);
        const Py_ssize_t n = t.size();
        return n > 4 && t[0] == '_' && t[1] == '_' && t[n - 2] == '_' && t[n - 1] == '_';
    }

    static nb::object framed(nb::handle name, nb::handle inner) {
        return kit::concat(kit::concat(kit::concat(name, nb::str("(")), inner), nb::str(")"));
    }

    // Whether the class of an object holds or computes a value under a
    // secret name: an entry along its method resolution order that is
    // neither a slot nor callable (a property, a plain class attribute).
    static bool class_holds_secret(PyTypeObject *type) {
        PyObject *mro = type->tp_mro;
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject *cls = PyTuple_GET_ITEM(mro, i);
            nb::object dict = type_dict(cls);
            if (cls == (PyObject *) &PyBaseObject_Type || !dict.is_valid())
                continue;
            Py_ssize_t pos = 0;
            PyObject *name, *entry;
            while (PyDict_Next(dict.ptr(), &pos, &name, &entry))
                if (secret_key(name) && !Py_IS_TYPE(entry, &PyMemberDescr_Type) && !PyCallable_Check(entry) &&
                    !PyObject_TypeCheck(entry, &PyClassMethod_Type) &&
                    !PyObject_TypeCheck(entry, &PyStaticMethod_Type))
                    return true;
        }
        return false;
    }

    // The dict of a class along a method resolution order.
    static nb::object type_dict(PyObject *cls) {
#if PY_VERSION_HEX >= 0x030C0000
        return nb::steal(PyType_GetDict((PyTypeObject *) cls));
#else
        return nb::borrow(((PyTypeObject *) cls)->tp_dict);
#endif
    }

    Shown object(nb::handle v) {
        PyObject *o = v.ptr();
        PyTypeObject *type = Py_TYPE(o);
        if (class_holds_secret(type))
            return masked();
        if (active_.count(o))
            return {framed(type_name(type), nb::str("...")), true};

        // The attributes as stored: the object's own dict, then its slots.
        std::vector<std::pair<nb::object, nb::object>> attributes;
        if (PyObject *dict = PyObject_GenericGetDict(o, nullptr)) {
            nb::object owned = nb::steal(dict);
            if (PyDict_Check(dict)) {
                Py_ssize_t pos = 0;
                PyObject *name, *entry;
                while (PyDict_Next(dict, &pos, &name, &entry))
                    attributes.emplace_back(nb::borrow(name), nb::borrow(entry));
            }
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            throw nb::python_error();
        }
        PyObject *mro = type->tp_mro;
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
            nb::object dict = type_dict(PyTuple_GET_ITEM(mro, i));
            Py_ssize_t pos = 0;
            PyObject *name, *entry;
            while (dict.is_valid() && PyDict_Next(dict.ptr(), &pos, &name, &entry)) {
                // Slots; the members that hold the dict or the weak
                // references of an object are not attributes.
                if (!Py_IS_TYPE(entry, &PyMemberDescr_Type) || dunder(name))
                    continue;
                if (secret_key(name)) { // withheld, set or not
                    attributes.emplace_back(nb::borrow(name), nb::object());
                    continue;
                }
                PyObject *slot = Py_TYPE(entry)->tp_descr_get(entry, o, (PyObject *) type);
                if (slot)
                    attributes.emplace_back(nb::borrow(name), nb::steal(slot));
                else if (PyErr_ExceptionMatches(PyExc_AttributeError))
                    PyErr_Clear(); // a slot never set
                else
                    throw nb::python_error();
            }
        }
        if (attributes.empty())
            return own(v);

        Entered entered(active_, o);
        nb::list parts;
        bool same = true;
        for (const auto &[name, entry] : attributes) {
            Shown item = !entry.is_valid() || secret_key(name) ? masked() : value(entry, dsn_key(name));
            same = same && item.own;
            nb::object label = PyUnicode_Check(name.ptr()) ? nb::object(name) : nb::repr(name);
            parts.append(kit::concat(kit::concat(label, nb::str("=")), item.text));
        }
        if (same)
            return own(v);
        return {framed(type_name(type), join(", ", parts)), false};
    }
};

// The settings as the connection report shows them.
nb::str report_view(nb::handle config) { return ReportView().show(config); }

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
            kit::call_method(nb::handle(linked), KIT_NAME("add"), self);
            return link;
        },
        [&](nb::python_error &e) -> nb::object {
            nb::setattr(self, KIT_NAME("_error"), e.value());
            if (debug_on(self))
                kit::print_exc(e);
            return nb::none();
        });
}

// The error of the link's interface's class OperationalError (RuntimeError
// when the link offers none) with the text `message`.
nb::object link_error(nb::handle link, nb::handle message) {
    nb::object cls = kit::trans::operational_error(link);
    if (!cls.is_valid())
        cls = nb::borrow(PyExc_RuntimeError);
    return kit::call(cls, message);
}

// Closing a driver closes every link it holds. Outside a transaction that
// is all: the state is reset and the next statement opens a new link. A
// transaction open on the driver ends with its link (the server rolls it
// back), and whoever opened it must learn that: writes that followed on a
// new link would be committed one by one and survive the caller's rollback.
// So the close counts as the end of the transaction, as a killed session
// does (torvelo/transaction.hpp): the depth stays, statements and commit
// raise, and the rollback to depth 0 succeeds without reaching a server. An
// XA branch that was prepared outlives its session and is left to its own
// finishing steps; an active one ends with the session like any other.
//
// The close waits for a statement of another thread in progress on the
// driver (its statement lock, where the driver has one: a driver that never
// made one has no statement running under it): a link must never be closed
// under a statement running on it.
nb::object close_links(nb::handle self) {
    std::optional<kit::StatementLock> lock;
    if (kit::optional_attr(self, KIT_NAME("_statementLock")).is_valid())
        lock.emplace(self);
    kit::diag(MODULE, "close", "关闭连接");
    nb::object links = nb::getattr(self, LINKS());
    if (kit::trans::is_open(self)) {
        nb::object xid = nb::getattr(self, kit::trans::XID());
        nb::object prepared = nb::getattr(self, KIT_NAME("_transactionXaPrepared"), nb::none());
        if (!kit::trans::ended(self).is_valid() && (xid.is_none() || !kit::equals(prepared, xid))) {
            nb::object current = nb::getattr(self, LINK());
            if (current.is_none() && PyDict_Check(links.ptr()) && PyDict_GET_SIZE(links.ptr()) > 0)
                current = nb::list(links.attr("values")())[0];
            kit::trans::mark_ended(
                self, link_error(current, nb::str("连接在事务中被关闭，事务已随之回滚")));
        }
    } else {
        nb::setattr(self, DEPTH(), nb::int_(0));
        nb::setattr(self, KIT_NAME("_isTransactionBegin"), nb::handle(Py_False));
        nb::setattr(self, kit::trans::XID(), nb::none());
        kit::trans::clear_ended(self);
        kit::trans::clear_owner(self);
    }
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
// Links across fork
// ---------------------------------------------------------------------------
//
// A link is only ever used by the process that opened it. A child process
// made by `fork` inherits the parent's drivers with their links: a socket
// whose session is the parent's, a SQLite handle that believes it holds the
// parent's locks and journal. Anything sent there, a ROLLBACK included,
// would act on the parent's transaction; closing or freeing a SQLite handle
// with a transaction open rolls it back and deletes the parent's journal.
// So, before anything else runs in the child, every driver that opened a
// link in the parent lets go of its links without closing them, keeping
// them for the rest of the child's life so that no finalizer runs either,
// and opens links of its own when next asked. A transaction the parent had
// open counts in the child as ended by the fork: statements and commits
// raise, and the rollback leaves it without reaching any server. The
// driver's statement lock is made anew, since another thread of the parent
// may have held it at the fork. Nothing of this costs a statement anything.

// The error that ended, in the child, the transaction the parent had open:
// of the class of the link's own OperationalError where the link offers
// one.
nb::object forked_error(nb::handle link, nb::handle parent) {
    return link_error(link, nb::str("事务属于父进程（pid {}）的连接，子进程不能继续使用").format(parent));
}

void disown_links(nb::handle driver, nb::handle parent) {
    nb::object current = nb::getattr(driver, LINK(), nb::none());
    // Kept for the rest of the child's life: never used, closed or freed here.
    nb::make_tuple(nb::getattr(driver, LINKS(), nb::none()), current,
                   nb::getattr(driver, LINK_READ(), nb::none()),
                   nb::getattr(driver, LINK_WRITE(), nb::none()))
        .release();
    if (kit::trans::is_open(driver) && !kit::trans::ended(driver).is_valid())
        kit::trans::mark_ended(driver, forked_error(current, parent));
    // A branch the parent prepared is the parent's to finish: to the child
    // it is an ended active branch, whose XA steps raise and whose rollback
    // reaches no server.
    for (const char *note : {"_transactionXaPrepared", "_transactionXaCommitSent"})
        if (kit::optional_attr(driver, nb::str(note)).is_valid())
            nb::setattr(driver, note, nb::none());
    nb::setattr(driver, LINKS(), nb::dict());
    for (nb::handle name : {LINK(), LINK_READ(), LINK_WRITE()})
        nb::setattr(driver, name, nb::none());
    // Made anew when next needed; the old one may be held by a thread that
    // does not exist here, so it is never freed either.
    nb::object lock = kit::optional_attr(driver, KIT_NAME("_statementLock"));
    if (lock.is_valid()) {
        lock.release();
        kit::check(PyObject_DelAttr(driver.ptr(), KIT_NAME("_statementLock").ptr()));
    }
}

// Run in a child process made by `fork` before anything else runs there.
void disown_inherited_links() {
    nb::object drivers = kit::owned(PySequence_List(linked));
    kit::call_method(nb::handle(linked), KIT_NAME("clear"));
    if (PyList_GET_SIZE(drivers.ptr()) == 0)
        return;
    nb::object parent = nb::module_::import_("os").attr("getppid")();
    for (nb::handle driver : drivers)
        kit::catching([&] { disown_links(driver, parent); },
                      [](nb::python_error &e) { kit::print_exc(e); });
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
// otherwise, by the quoting rules of the current link's session): "?" for
// values in a list or tuple, ":name" for the keys of a
// mapping, only outside quoted text and comments, a name only as a whole
// name. A "%" is text like any other. A placeholder without a key stays as
// it is; a count of "?" that differs from the count of values raises the
// TypeError of text formatting.
// The greatest number a SQLite variable may have on the driver's current
// link (its limit of variables, when the interface tells it), or 999, the
// least that SQLite has ever allowed.
long sqlite_variable_limit(nb::handle self) {
    constexpr long LEAST = 999;
    constexpr int SQLITE_LIMIT_VARIABLE_NUMBER = 9;
    nb::object link = kit::optional_attr(self, KIT_NAME("_linkID"));
    if (!link.is_valid() || link.is_none() || !kit::optional_attr(link, KIT_NAME("getlimit")).is_valid())
        return LEAST;
    return kit::catching(
        [&] {
            nb::object limit = kit::call_method(link, KIT_NAME("getlimit"), nb::int_(SQLITE_LIMIT_VARIABLE_NUMBER));
            const long value = PyLong_Check(limit.ptr()) ? PyLong_AsLong(limit.ptr()) : -1;
            if (value == -1 && PyErr_Occurred())
                PyErr_Clear();
            return value > 0 ? value : LEAST;
        },
        [](nb::python_error &) { return LEAST; });
}

// A SQLite statement with its values written where SQLite binds them. Each
// variable gets the number SQLite gives it: "?NNN" the number NNN, a bare
// "?" one more than the greatest so far, a name the number of its first
// appearance or else one more than the greatest. Values in a list or tuple
// go by number (their count must be the greatest number: the TypeError of
// text formatting otherwise); a mapping's value goes to each number by the
// name the number was first written with, less its mark (":a" and "@a" take
// the key "a", "?5" the key "5"), looked up as a text, as the interface
// does. A statement SQLite would not run with these values (a number out of
// its range, a number without a name or a name without a key) is shown as
// written.
nb::object sqlite_real_sql(nb::handle self, const nb::object &result, nb::handle bind, bool listed,
                           const std::function<nb::object(nb::handle)> &escaped) {
    PyObject *text = result.ptr();
    const long limit = sqlite_variable_limit(self);
    struct Variable {
        Py_ssize_t begin, end;
        long number;
    };
    std::vector<Variable> variables;
    std::vector<nb::object> names;  // by number - 1: the text first written for it, if any
    nb::dict named;                 // ":a" -> its number
    long greatest = 0;
    bool out_of_range = false;
    kit::Reading reading;
    reading.dialect = kit::Dialect::sqlite;
    auto name_of = [&](long number, Py_ssize_t begin, Py_ssize_t end) {
        if ((long) names.size() < number)
            names.resize((size_t) number);
        if (!names[(size_t) number - 1].is_valid())
            names[(size_t) number - 1] = kit::owned(PyUnicode_Substring(text, begin, end));
    };
    kit::scan_placeholders(text, reading, kit::SQLITE_VARIABLES, [&](Py_ssize_t at, Py_ssize_t end, bool) {
        const kit::TextView t(text);
        long number = 0;
        if (t[at] == '?' && end == at + 1) {
            number = ++greatest;
        } else if (t[at] == '?') {
            for (Py_ssize_t k = at + 1; k < end && number <= limit; ++k)
                number = number * 10 + (long) (t[k] - '0');
            if (number < 1 || number > limit) {
                out_of_range = true;
                return end;
            }
            greatest = std::max(greatest, number);
            name_of(number, at, end);
        } else {
            nb::object name = kit::owned(PyUnicode_Substring(text, at, end));
            PyObject *known = PyDict_GetItemWithError(named.ptr(), name.ptr());
            if (known) {
                number = PyLong_AsLong(known);
            } else {
                if (PyErr_Occurred())
                    throw nb::python_error();
                number = ++greatest;
                kit::check(PyDict_SetItem(named.ptr(), name.ptr(), nb::int_(number).ptr()));
                name_of(number, at, end);
            }
        }
        variables.push_back(Variable{at, end, number});
        return end;
    });
    if (out_of_range || greatest > limit)
        return kit::result_str(nb::object(result));

    std::vector<nb::object> values((size_t) greatest);
    if (listed) {
        const Py_ssize_t given = PySequence_Size(bind.ptr());
        if (given < 0)
            throw nb::python_error();
        if (given < greatest)
            kit::raise(PyExc_TypeError, "not enough arguments for format string");
        if (given > greatest)
            kit::raise(PyExc_TypeError, "not all arguments converted during string formatting");
        for (long k = 0; k < greatest; ++k)
            values[(size_t) k] = escaped(kit::owned(PySequence_GetItem(bind.ptr(), k)));
    } else {
        for (long k = 0; k < greatest; ++k) {
            if ((size_t) k >= names.size() || !names[(size_t) k].is_valid())
                return kit::result_str(nb::object(result));
            nb::object key = kit::owned(PyUnicode_Substring(names[(size_t) k].ptr(), 1,
                                                            PyUnicode_GET_LENGTH(names[(size_t) k].ptr())));
            nb::object value;
            if (PyDict_CheckExact(bind.ptr())) {
                PyObject *found = PyDict_GetItemWithError(bind.ptr(), key.ptr());
                if (!found) {
                    if (PyErr_Occurred())
                        throw nb::python_error();
                    return kit::result_str(nb::object(result));
                }
                value = nb::borrow(found);
            } else {
                PyObject *found = PyObject_GetItem(bind.ptr(), key.ptr());
                if (!found) {
                    if (!PyErr_ExceptionMatches(PyExc_LookupError))
                        throw nb::python_error();
                    PyErr_Clear();
                    return kit::result_str(nb::object(result));
                }
                value = nb::steal(found);
            }
            values[(size_t) k] = escaped(value);
        }
    }
    kit::Rewriter out(text, false);
    for (const Variable &v : variables)
        out.replace(v.begin, v.end, values[(size_t) v.number - 1]);
    return out.finish();
}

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
    const bool sqlite = PyUnicode_Check(type.ptr()) && PyUnicode_GET_LENGTH(type.ptr()) == 6 &&
                        holds_word(kit::TextView(type.ptr()), 0, 6, "sqlite");
    PyObject *text = result.ptr();
    // MySQL: read as the session of the current link reads it now (the
    // server's defaults when that cannot be told). The session may be asked:
    // under the driver's statement lock, as a statement would be.
    auto session = [&] {
        return kit::catching(
            [&] {
                kit::StatementLock lock(self);
                return kit::mysql_reading(kit::optional_attr(self, KIT_NAME("_linkID")), text);
            },
            [](nb::python_error &) { return kit::Reading(); });
    };
    auto walk_as_read = [&](auto &&walk) {
        if (!sqlite)
            return kit::walk_as_read(session, walk);
        kit::Reading reading;
        reading.dialect = kit::Dialect::sqlite;
        walk(reading);
    };
    nb::object escape = self.attr("escape_string");
    // An escaped value as text (an override of escape_string may give
    // something else).
    auto escaped = [&](nb::handle value) -> nb::object {
        nb::object text = escape(value);
        return PyUnicode_CheckExact(text.ptr()) ? text : kit::owned(PyObject_Str(text.ptr()));
    };
    if (sqlite)
        return sqlite_real_sql(self, result, bind, listed, escaped);
    nb::str shown;

    if (listed) {
        std::vector<nb::object> values;
        for (nb::handle item : bind)
            values.push_back(escaped(item));
        walk_as_read([&](const kit::Reading &reading) {
            kit::Rewriter out(text, false);
            size_t next = 0;
            const int met = kit::scan_placeholders(text, reading, '?', [&](Py_ssize_t at, Py_ssize_t end, bool) {
                if (next == values.size())
                    kit::raise(PyExc_TypeError, "not enough arguments for format string");
                out.replace(at, end, values[next++]);
                return end;
            });
            if (met & kit::SCAN_STOPPED)
                return met;
            if (next != values.size())
                kit::raise(PyExc_TypeError, "not all arguments converted during string formatting");
            shown = out.finish();
            return met;
        });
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
        walk_as_read([&](const kit::Reading &reading) {
            kit::Rewriter out(text, false);
            const int met = kit::scan_placeholders(text, reading, ':', [&](Py_ssize_t at, Py_ssize_t end, bool) {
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
            if (!(met & kit::SCAN_STOPPED))
                shown = out.finish();
            return met;
        });
    }
    return std::move(shown);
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

    linked = nb::module_::import_("weakref").attr("WeakSet")().release().ptr();
    nb::module_ os = nb::module_::import_("os");
    if (nb::hasattr(os, "register_at_fork"))
        os.attr("register_at_fork")(
            "after_in_child"_a = nb::cpp_function(disown_inherited_links,
                                                  nb::name("disown_inherited_links")));
}
