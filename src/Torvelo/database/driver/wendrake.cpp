// Torvelo.database.driver.wendrake: `Wendrake`, the SQL driver for MySQL
// servers, on PyMySQL.
//
// The driver base opens links lazily through `_createConnection`, tests them
// before each statement through `ping`, and hands every statement to
// `_executeSQL`. The metadata mixin `Plonder` and the transaction mixin
// `Brisvald` complete the class.
//
// Choices made here:
// - Links open with autocommit on unless the settings say otherwise, so a
//   driver that only reads sees other connections' commits and can start an
//   XA transaction; explicit transactions begin with BEGIN as always.
// - The test before each statement looks at the link's socket first (a
//   non-blocking peek): an idle link whose socket is open with nothing
//   pending needs no round trip to the server. Only a socket that was closed
//   or holds unexpected data is tested with a real ping and, when broken,
//   reopened. A round trip per statement would cost as much as a short
//   query.
// - While a transaction or an XA transaction is open, a broken link is not
//   reopened: the statement fails, instead of running the rest of the
//   transaction outside it. Nor is it tested first: the statement itself
//   meets the broken link and fails with the server's own error (lost
//   connection, killed), which a test beforehand would swallow. The client
//   is never left to reconnect by its own default (PyMySQL's `ping`
//   reconnected by default up to 1.0).
// - A statement that commits implicitly (DDL, LOCK TABLES, ...) ends the
//   transaction on the server: the status flags of its reply say so, and the
//   driver's transaction is then marked as ended (torvelo/transaction.hpp).
//   So does BEGIN, START TRANSACTION, COMMIT or ROLLBACK sent as SQL, told by
//   its words, since most of them leave the next transaction open, and LOCK
//   TABLES, after which a session with autocommit off is inside a new
//   transaction at once.
// - A statement that runs others (CALL, EXECUTE, a compound statement) may
//   end the transaction without its words or the reply's flags showing it.
//   Inside a transaction the driver began, a savepoint of the driver's own
//   is set before such a statement and released after it: when it is gone,
//   the transaction has ended. Other statements send nothing more.
// - The executor holds the driver's statement lock (torvelo/statement_lock.hpp)
//   for the whole statement, and so do the transaction steps: a driver
//   handed to another thread is never closed, by its maker's end or by a
//   `close` from anywhere, while a statement of that thread reads from its
//   link; the close waits for it.
// - A statement broken off by an error that is not an Exception
//   (KeyboardInterrupt, SystemExit) after it was sent leaves the link out of
//   step with the server: the link is closed without a word to the server,
//   and reopened by the next statement outside a transaction. So does a
//   ping, the test before a statement and `ping` alike, and the question
//   for the session's sql_mode that reading a statement may ask.
// - With bind values the placeholders are ours ("?" or ":name"), found only
//   outside quoted text, quoted names and comments, and a ":name" only as a
//   whole name; a "%" in the text is literal. Values are written in forms
//   every session reads alike, whatever its sql_mode: the reply's status
//   flag for NO_BACKSLASH_ESCAPES goes stale on MariaDB after a routine,
//   trigger, compound statement or SET STATEMENT changed the mode (text
//   with a backslash goes as a hex literal, `_utf8mb4 X'…'`). The text is
//   read by the quoting rules of the link's session, which is asked for its
//   sql_mode only when a backslash inside quotes comes before a
//   placeholder. The executor puts the values' SQL text in place itself; a
//   value that would end an executable comment it stands in is refused
//   before anything is sent.
#include <torvelo/kit.hpp>
#include <torvelo/sql.hpp>
#include <torvelo/statement_lock.hpp>
#include <torvelo/transaction.hpp>

#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *MODULE = "Torvelo.database.driver.wendrake";

// Attempts of a ping with reconnection, one second apart.
constexpr int PING_ATTEMPTS = 5;

// What the module imported at load (`BaseDriver`, `Str`, `Utils`, `Log`,
// `time`, and `pymysql` and `DictCursor` when the client is installed).
kit::Namespace imported;

struct State {
    PyObject *module = nullptr;       // this module, for the optional names
    PyObject *keywords = nullptr;     // frozenset of the client's keyword names
    PyObject *own_prepare = nullptr;  // Wendrake.prepareSQL as the class holds it
    PyObject *quote_text = nullptr;   // quote_text as a function
    // The key under which the encoders of a ValueWriter hold its link: an
    // object no type equals.
    PyObject *link_key = nullptr;
    // Dates, times and Decimal: PyMySQL's encoders of these types write the
    // value's SQL text without any text the value holds, so they need none
    // of the ValueWriter's encoders.
    std::vector<PyObject *> formatted_types;
};
State state;

// A module-level name that may be missing (the client's names when PyMySQL
// is not installed): the interpreter's NameError then, as the module's own
// code would raise.
nb::object global(const char *name) {
    PyObject *dict = PyModule_GetDict(state.module);
    PyObject *value = PyDict_GetItemString(dict, name);
    if (!value)
        kit::raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(value);
}

// ---------------------------------------------------------------------------
// Small pieces
// ---------------------------------------------------------------------------

kit::OwnOperation own_utils_empty{"Torvelo.helper", "Utils", "empty"};
kit::OwnOperation own_is_callable{"Torvelo.helper", "Utils", "isCallable"};

// `Utils.empty(value)`: answered here for the plain containers and texts
// while `Utils` has the library's own.
bool utils_empty(nb::handle value) {
    nb::object utils = imported[KIT_NAME("Utils")];
    PyObject *v = value.ptr();
    if (own_utils_empty.held_by(utils)) {
        if (v == Py_None)
            return true;
        if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v) || PyUnicode_CheckExact(v))
            return PyObject_Length(v) == 0;
    }
    return kit::truth(nb::getattr(utils, KIT_NAME("empty"))(value));
}

bool contains(nb::handle mapping, const char *key) {
    return kit::check(PySequence_Contains(mapping.ptr(), nb::str(key).ptr())) != 0;
}

// `self.getConfig(key)`; while the driver has the base's own, a key its
// settings hold as written is read from them directly.
nb::object get_config(nb::handle self, nb::handle key) {
    if (kit::base::get_config.runs_on(self) && kit::base::reads_settings_directly()) {
        nb::object config = nb::getattr(self, KIT_NAME("_config"));
        if (PyDict_CheckExact(config.ptr())) {
            if (PyObject *value = PyDict_GetItemWithError(config.ptr(), key.ptr()))
                return nb::borrow(value);
            if (PyErr_Occurred())
                throw nb::python_error();
        }
    }
    return kit::call_method(self, KIT_NAME("getConfig"), key);
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

void init(nb::handle self, nb::handle config) {
    kit::arg_dict(config, "config");
    if (config.is_none())
        kit::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    kit::check(PyDict_SetItemString(config.ptr(), "type", nb::str("mysql").ptr()));
    nb::getattr(imported[KIT_NAME("BaseDriver")], KIT_NAME("__init__"))(self, config);
}

// Whether the pending error is PyMySQL failing to encode the password: it
// sends the password in Latin-1 (the one text it encodes so while
// connecting), and its UnicodeEncodeError holds the whole password. Such an
// error is dropped here, so that neither the last error, nor a stack trace,
// nor the context of the error raised in its place keeps it; any other
// error stays pending.
bool password_latin1_failed() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        return false;
    nb::python_error error;
    nb::object encoding = nb::steal(PyUnicodeEncodeError_GetEncoding(error.value().ptr()));
    if (!encoding.is_valid()) {
        PyErr_Clear();
        error.restore();
        return false;
    }
    if (PyUnicode_Check(encoding.ptr()) && PyUnicode_CompareWithASCIIString(encoding.ptr(), "latin-1") == 0)
        return true;
    error.restore();
    return false;
}

// The port a text setting names: the whole number it holds (blanks around
// it allowed); an empty or blank text means MySQL's own port. Any other text
// raises before anything connects, so that a mistyped port never reaches
// the server on 3306.
nb::object port_number(PyObject *port) {
    nb::object blank = kit::call_method(nb::handle((PyObject *) &PyUnicode_Type), KIT_NAME("strip"), port);
    if (PyUnicode_Check(blank.ptr()) && PyUnicode_GET_LENGTH(blank.ptr()) == 0)
        return nb::int_(3306);
    if (PyObject *number = PyNumber_Long(port))
        return nb::steal(number);
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw nb::python_error();
    PyErr_Clear();
    kit::raise(PyExc_ValueError, "%s%R", "MySQL配置port不是端口号：", port);
}

nb::object create_connection(nb::handle, nb::handle config) {
    kit::arg_dict(config, "config");
    kit::diag(MODULE, "_createConnection", "创建数据库连接");
    if (config.is_none())
        kit::raise(PyExc_TypeError, "argument of type 'NoneType' is not iterable");
    PyObject *cfg = config.ptr();
    if (!contains(config, "user") && contains(config, "username"))
        kit::check(PyDict_SetItemString(cfg, "user", PyDict_GetItemString(cfg, "username")));
    if (contains(config, "port")) {
        PyObject *port = PyDict_GetItemString(cfg, "port");
        if (PyUnicode_Check(port))
            kit::check(PyDict_SetItemString(cfg, "port", port_number(port).ptr()));
    }
    if (!contains(config, "cursorclass"))
        kit::check(PyDict_SetItemString(cfg, "cursorclass", global("DictCursor").ptr()));
    if (!contains(config, "autocommit"))
        kit::check(PyDict_SetItemString(cfg, "autocommit", Py_True));

    nb::dict options;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(cfg, &pos, &key, &value)) {
        if (PyUnicode_CheckExact(key) && kit::check(PySet_Contains(state.keywords, key)))
            kit::check(PyDict_SetItem(options.ptr(), key, value));
    }
    nb::object connect = global("pymysql").attr("connect");
    if (PyObject *link = PyObject_Call(connect.ptr(), nb::tuple().ptr(), options.ptr()))
        return nb::steal(link);
    if (!password_latin1_failed())
        throw nb::python_error();
    kit::raise(PyExc_ValueError, "%s", "MySQL密码含有Latin-1无法编码的字符：PyMySQL以Latin-1发送密码");
}

// The link's own test, never reconnecting whatever the client's default.
void ping_link(nb::handle link) { kit::call_method(link, KIT_NAME("ping"), nb::handle(Py_False)); }

// One attempt at a live link: reopen it when it is closed, otherwise ask
// the server and reopen it when it does not answer (what PyMySQL's
// `ping(reconnect=True)` does, without its deprecation warning).
void revive(nb::handle link) {
    nb::object open = nb::getattr(link, KIT_NAME("open"), nb::handle());
    if (!open.is_valid()) {
        link.attr("ping")("reconnect"_a = true);
        return;
    }
    if (!kit::truth(open)) {
        link.attr("connect")();
        return;
    }
    kit::catching([&] { ping_link(link); }, [&](nb::python_error &) { link.attr("connect")(); });
}

bool ping(nb::handle self, nb::handle connect, nb::handle reconnect) {
    // The line of `kit::diag`, made once: it is printed before every statement.
    kit::print_line(KIT_NAME("[Torvelo.database.driver.wendrake -> ping] 测试数据连连接是否成功"));
    nb::object link = nb::borrow(connect);
    if (link.is_none()) {
        if (nb::getattr(self, KIT_NAME("_linkID")).is_none())
            nb::getattr(self, KIT_NAME("getConnection"))("master"_a = true);
        link = nb::getattr(self, KIT_NAME("_linkID"));
        if (link.is_none())
            return false;
    }
    bool again = kit::truth(reconnect);
    if (again) {
        const kit::trans::Socket seen = kit::trans::socket_state(link);
        if (seen == kit::trans::Socket::idle)
            return true;
        if (kit::trans::is_open(self)) {
            // Never reopened here; and a broken link is left as it is, for
            // the statement to meet the server's own error.
            if (seen == kit::trans::Socket::broken)
                return false;
        } else {
            for (int failed = 0;;) {
                bool alive = kit::catching(
                    [&] {
                        kit::trans::exchange(self, link, [&] { revive(link); });
                        return true;
                    },
                    [](nb::python_error &) { return false; });
                if (alive)
                    return true;
                ++failed;
                imported[KIT_NAME("time")].attr("sleep")(1);
                if (failed >= PING_ATTEMPTS)
                    return false;
            }
        }
    }
    return kit::trans::exchange(self, link, [&] {
        return kit::catching([&] { ping_link(link); return true; },
                             [&](nb::python_error &e) {
                                 // Inside a transaction the failed ping has
                                 // closed the driver's link: what it met is
                                 // what the transaction ended with, for the
                                 // steps after it.
                                 if (kit::trans::is_open(self) &&
                                     link.is(nb::getattr(self, KIT_NAME("_linkID"))))
                                     kit::trans::statement_failed(self, e.value());
                                 return false;
                             });
    });
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------

// How the session of the driver's current link reads `text` (the server's
// defaults without a link). The session may be asked: under the driver's
// statement lock, so that no statement or close of another thread is on the
// link meanwhile.
kit::Reading link_reading(nb::handle self, nb::handle text) {
    kit::StatementLock lock(self);
    return kit::mysql_reading(kit::optional_attr(self, KIT_NAME("_linkID")), text.ptr());
}

// The statement as PyMySQL formats it with the values: each "?" (values in
// a list or tuple) or each ":name" of a key of the mapping becomes "%s" or
// "%(name)s" where it stands outside quoted text and comments, as the
// current link's session reads them, and every "%" of the statement is
// doubled, since PyMySQL formats the whole text.
nb::tuple prepare_sql(nb::handle self, nb::handle sql, nb::handle bind) {
    kit::arg_str(sql, "sql");
    if (sql.is_none())
        kit::raise(PyExc_TypeError, "prepareSQL() needs the statement text, got None");
    nb::str text = kit::strip(sql);
    if (utils_empty(bind))
        return nb::make_tuple(text, nb::none());
    PyObject *b = bind.ptr();
    auto session = [&] { return link_reading(self, text); };
    nb::str rewritten;
    if (PyList_Check(b) || PyTuple_Check(b)) {
        kit::walk_as_read(session, [&](const kit::Reading &reading) {
            kit::Rewriter out(text.ptr(), true);
            const int met = kit::scan_placeholders(text.ptr(), reading, '?', [&](Py_ssize_t at, Py_ssize_t end, bool) {
                out.replace(at, end, KIT_NAME("%s"));
                return end;
            });
            if (!(met & kit::SCAN_STOPPED))
                rewritten = out.finish();
            return met;
        });
        text = rewritten;
    } else if (PyDict_Check(b)) {
        nb::object keys = kit::owned(PySequence_List(kit::owned(PyMapping_Keys(b)).ptr()));
        const kit::PlaceholderNames names(keys);
        kit::walk_as_read(session, [&](const kit::Reading &reading) {
            kit::Rewriter out(text.ptr(), true);
            const int met = kit::scan_placeholders(text.ptr(), reading, ':', [&](Py_ssize_t at, Py_ssize_t end, bool) {
                nb::object name;
                if (names.match(text.ptr(), at, end, end, name) < 0)
                    return at + 1;
                out.replace(at, end, kit::concat(kit::concat(KIT_NAME("%("), name), KIT_NAME(")s")));
                return end;
            });
            if (!(met & kit::SCAN_STOPPED))
                rewritten = out.finish();
            return met;
        });
        text = rewritten;
    }
    return nb::make_tuple(text, bind);
}

// `self.prepareSQL(sql=..., bind=...)`, straight to the C++ while the class
// holds this module's own operation.
nb::object prepare(nb::handle self, nb::handle sql, nb::handle bind) {
    if (kit::runs_own(self, KIT_NAME("prepareSQL"), state.own_prepare))
        return prepare_sql(self, sql, bind);
    return nb::getattr(self, KIT_NAME("prepareSQL"))("sql"_a = sql, "bind"_a = bind);
}

// ---------------------------------------------------------------------------
// Values in the statement
// ---------------------------------------------------------------------------

[[noreturn]] void raise_programming_error(const char *message) {
    PyErr_SetString(global("pymysql").attr("ProgrammingError").ptr(), message);
    throw nb::python_error();
}

// The encoder of text in the encoders a ValueWriter hands PyMySQL: the
// quoted str of a value PyMySQL has no encoder for (or of an item of a
// value its encoders take apart), written for the link that the mapping
// holds under `state.link_key`.
nb::str quote_text(nb::handle value, nb::handle mapping) {
    nb::object text = kit::owned(PyObject_Str(value.ptr()));
    nb::handle link;
    if (PyDict_Check(mapping.ptr())) {
        link = PyDict_GetItemWithError(mapping.ptr(), state.link_key);
        if (!link.is_valid() && PyErr_Occurred())
            throw nb::python_error();
    }
    return kit::mysql_text_literal(link.is_valid() ? link : nb::handle(Py_None), text.ptr());
}

// The SQL text of values as they are written for the link: text in a form
// every session reads alike (`kit::mysql_text_literal`), whatever sql_mode
// the status flags of the server's last reply claim; a tuple, list, set or
// frozenset as the parenthesised list of its items; the rest by PyMySQL's
// `escape` (NULL, numbers, X'…' for bytes, dates and times, Decimal), and
// any other type with encoders whose text encoder is `quote_text`: PyMySQL
// writes a value of a type it has no encoder for as the quoted text of its
// str, and the items of a value its encoders take apart by the encoders.
class ValueWriter {
public:
    explicit ValueWriter(nb::handle link) : link_(link) {}

    nb::str operator()(nb::handle value) {
        PyObject *v = value.ptr();
        if (PyUnicode_Check(v))
            return kit::mysql_text_literal(link_, v);
        nb::object text;
        if (v == Py_None || PyLong_CheckExact(v) || PyBool_Check(v) || PyFloat_CheckExact(v) || PyBytes_Check(v) ||
            PyByteArray_Check(v) || formatted(v)) {
            text = kit::call_method(link_, KIT_NAME("escape"), value);
        } else if (PyTuple_CheckExact(v) || PyList_CheckExact(v) || PyAnySet_CheckExact(v)) {
            return listed(value);
        } else {
            if (!encoders_.is_valid())
                encoders_ = quoting_encoders();
            text = kit::call_method(link_, KIT_NAME("escape"), value, encoders_);
        }
        if (!PyUnicode_CheckExact(text.ptr()))
            text = kit::owned(PyObject_Str(text.ptr()));  // as "%s" formats it
        return nb::borrow<nb::str>(text);
    }

private:
    static bool formatted(PyObject *v) {
        for (PyObject *type : state.formatted_types)
            if ((PyObject *) Py_TYPE(v) == type)
                return true;
        return false;
    }

    // "(" + ",".join(items) + ")", as PyMySQL writes these four types.
    nb::str listed(nb::handle value) {
        if (Py_EnterRecursiveCall(" while writing a value into the statement"))
            throw nb::python_error();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        nb::list items;
        nb::object iterator = kit::owned(PyObject_GetIter(value.ptr()));
        while (PyObject *item = PyIter_Next(iterator.ptr())) {
            nb::object held = nb::steal(item);
            items.append((*this)(held));
        }
        if (PyErr_Occurred())
            throw nb::python_error();
        nb::object joined = kit::owned(PyUnicode_Join(KIT_NAME(",").ptr(), items.ptr()));
        return kit::concat(kit::concat(KIT_NAME("("), joined), KIT_NAME(")"));
    }

    nb::object quoting_encoders() {
        nb::object own = kit::optional_attr(link_, KIT_NAME("encoders"));
        if (!own.is_valid())
            own = global("pymysql").attr("converters").attr("encoders");
        nb::dict encoders;
        kit::check(PyDict_Update(encoders.ptr(), own.ptr()));
        kit::check(PyDict_SetItem(encoders.ptr(), (PyObject *) &PyUnicode_Type, state.quote_text));
        kit::check(PyDict_SetItem(encoders.ptr(), state.link_key, link_.ptr()));
        return std::move(encoders);
    }

    nb::handle link_;
    nb::object encoders_;
};

// A value inside an executable comment must not end it, nor open a comment
// in it that ends at its "*/": the server skips such a comment by its
// version up to the first "*/", quotes or not, and runs what follows.
void keep_comment(const nb::str &value, const char *placeholder, nb::handle name) {
    for (nb::handle mark : {KIT_NAME("*/"), KIT_NAME("/*")}) {
        const Py_ssize_t at = PyUnicode_Find(value.ptr(), mark.ptr(), 0, PyUnicode_GET_LENGTH(value.ptr()), 1);
        if (at == -2)
            throw nb::python_error();
        if (at >= 0)
            kit::raise(PyExc_ValueError,
                       "the value of placeholder %s%S stands inside an executable comment (\"/*!\" or "
                       "\"/*M!\"), where SQL text holding \"%U\" could end the comment early: the "
                       "statement was not sent",
                       placeholder, name.ptr(), mark.ptr());
    }
}

// The statement the server gets: each placeholder of the trimmed `text`, as
// prepareSQL finds it by the link's session, replaced by the SQL text of its
// value; the same text as prepareSQL followed by PyMySQL's formatting gives,
// except that a value inside an executable comment must keep it (else
// ValueError) and a key of the mapping is bound by its name whatever its
// type. The values are written first, all of them, as PyMySQL does.
nb::str fill_values(nb::handle link, const nb::str &text, nb::handle bind) {
    ValueWriter write(link);
    auto session = [&] { return kit::mysql_reading(link, text.ptr()); };
    nb::str sent;
    if (PyList_Check(bind.ptr()) || PyTuple_Check(bind.ptr())) {
        std::vector<nb::str> values;
        for (nb::handle item : bind)
            values.push_back(write(item));
        kit::walk_as_read(session, [&](const kit::Reading &reading) {
            kit::Rewriter out(text.ptr(), false);
            size_t next = 0;
            const int met = kit::scan_placeholders(text.ptr(), reading, '?', [&](Py_ssize_t at, Py_ssize_t end, bool executable) {
                if (next == values.size())
                    raise_programming_error("not enough arguments for format string");
                const nb::str &value = values[next++];
                if (executable)
                    keep_comment(value, "#", nb::int_(next));
                out.replace(at, end, value);
                return end;
            });
            if (met & kit::SCAN_STOPPED)
                return met;
            if (next != values.size())
                raise_programming_error("not all arguments converted during string formatting");
            sent = out.finish();
            return met;
        });
    } else {
        nb::object items = kit::owned(PySequence_List(kit::owned(PyMapping_Items(bind.ptr())).ptr()));
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        nb::list keys;
        std::vector<nb::str> values;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                kit::raise(PyExc_TypeError, "items() of the values gave %.200s, not a pair", Py_TYPE(pair)->tp_name);
            keys.append(nb::handle(PyTuple_GET_ITEM(pair, 0)));
            values.push_back(write(PyTuple_GET_ITEM(pair, 1)));
        }
        const kit::PlaceholderNames names(keys);
        kit::walk_as_read(session, [&](const kit::Reading &reading) {
            kit::Rewriter out(text.ptr(), false);
            const int met = kit::scan_placeholders(text.ptr(), reading, ':', [&](Py_ssize_t at, Py_ssize_t end, bool executable) {
                nb::object name;
                const Py_ssize_t index = names.match(text.ptr(), at, end, end, name);
                if (index < 0)
                    return at + 1;
                if (executable)
                    keep_comment(values[(size_t) index], ":", name);
                out.replace(at, end, values[(size_t) index]);
                return end;
            });
            if (!(met & kit::SCAN_STOPPED))
                sent = out.finish();
            return met;
        });
    }
    return sent;
}

// `text % values` as PyMySQL's cursor formats a statement, for the text of
// a replaced prepareSQL, or for values that are neither a list, a tuple nor
// a mapping: the values written for the link (`ValueWriter`), a mapping's
// values under their keys' names ("%(5)s" finds the key 5; the first key of
// a name wins), and any other value as one.
nb::object format_values(nb::handle link, nb::handle text, nb::handle values) {
    ValueWriter write(link);
    nb::object args;
    PyObject *v = values.ptr();
    if (PyDict_Check(v)) {
        nb::dict named;
        nb::object items = kit::owned(PySequence_List(kit::owned(PyMapping_Items(values.ptr())).ptr()));
        for (nb::handle pair : items) {
            nb::object value = write(pair[1]);
            if (!PyDict_SetDefault(named.ptr(), kit::key_name(pair[0]).ptr(), value.ptr()))
                throw nb::python_error();
        }
        args = std::move(named);
    } else if (!PyList_Check(v) && !PyTuple_Check(v)) {
        args = write(values);
    } else {
        nb::list written;
        for (nb::handle item : values)
            written.append(write(item));
        args = kit::owned(PyList_AsTuple(written.ptr()));
    }
    PyObject *sent = PyUnicode_Format(text.ptr(), args.ptr());
    if (!sent) {
        nb::python_error e;
        if (!e.matches(PyExc_TypeError))
            throw std::move(e);
        raise_programming_error(nb::str(e.value()).c_str());
    }
    return nb::steal(sent);
}

nb::object callback_value(nb::handle, nb::handle cursor, nb::handle fn, nb::args args, nb::kwargs kwargs) {
    nb::object attr = kit::owned(PyObject_GetAttr(cursor.ptr(), fn.ptr()));
    if (kit::truth(nb::getattr(imported[KIT_NAME("Utils")], KIT_NAME("isCallable"))(attr)))
        return kit::owned(PyObject_Call(attr.ptr(), args.ptr(), kwargs.ptr()));
    return attr;
}

// The value of one named cursor attribute; the rows of "fetchall" always as
// a list (PyMySQL gives an empty tuple when there is no row).
nb::object cursor_value(nb::handle cursor, nb::handle name) {
    nb::object value;
    if (PyUnicode_Check(name.ptr())) {
        value = kit::owned(PyObject_GetAttr(cursor.ptr(), name.ptr()));
        nb::object utils = imported[KIT_NAME("Utils")];
        if (own_is_callable.held_by(utils)
                ? PyCallable_Check(value.ptr())
                : kit::truth(nb::getattr(utils, KIT_NAME("isCallable"))(value)))
            value = kit::owned(PyObject_CallNoArgs(value.ptr()));
    } else {
        value = callback_value(nb::none(), cursor, name, nb::args(), nb::kwargs());
    }
    if (PyTuple_CheckExact(value.ptr()) && PyUnicode_Check(name.ptr()) &&
        PyUnicode_CompareWithASCIIString(name.ptr(), "fetchall") == 0)
        return kit::owned(PySequence_List(value.ptr()));
    return value;
}

// Flags of the server status that each OK reply carries.
constexpr long SERVER_STATUS_IN_TRANS = 0x1;
constexpr long SERVER_STATUS_AUTOCOMMIT = 0x2;

// Whether the last statement's reply was an OK reply, so that the link's
// status flags are its own: a reply with rows carries none that PyMySQL
// keeps (`_result.server_status` is then none), and the flags are older.
bool status_is_fresh(nb::handle link) {
    nb::object result = kit::optional_attr(link, KIT_NAME("_result"));
    if (!result.is_valid() || result.is_none())
        return false;
    nb::object status = kit::optional_attr(result, KIT_NAME("server_status"));
    return status.is_valid() && !status.is_none();
}

// Commits a write made outside a transaction, unless the link autocommits:
// the server said so in the status flags of its last reply, and a COMMIT
// would be a second round trip for nothing.
void commit_unless_autocommit(nb::handle link) {
    const long flags = kit::status_flags(link);
    if (flags >= 0 && (flags & SERVER_STATUS_AUTOCOMMIT))
        return;
    kit::call_method(link, KIT_NAME("commit"));
}

// Whether the driver is inside a transaction it began itself (not an XA
// one, where statements that end a transaction are refused by the server):
// what the statements it runs may end unseen is watched only there.
bool in_own_transaction(const kit::Attributes &driver) {
    return kit::trans::is_open(driver) && driver.get(kit::trans::XID()).is_none();
}

// The savepoint set before a statement that may end the transaction unseen
// (`kit::Ending::unseen`), a name of its own, never one of the nesting
// levels' "trans<n>". Ending the transaction, by a commit or a rollback of
// any kind, takes every savepoint with it, so when it is gone afterwards the
// transaction counts as ended. It is gone too when the statement released,
// or rolled back to, a savepoint set before it: that cannot be told apart,
// and the safe side is taken.
nb::handle SET_MARKER() { return KIT_NAME("SAVEPOINT trans_unseen_end"); }
nb::handle RELEASE_MARKER() { return KIT_NAME("RELEASE SAVEPOINT trans_unseen_end"); }

void run_on_link(nb::handle link, nb::handle sql) {
    nb::object cursor = kit::call_method(link, KIT_NAME("cursor"));
    try {
        kit::call_method(cursor, KIT_NAME("execute"), sql);
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        kit::catching([&] { kit::call_method(cursor, KIT_NAME("close")); }, [](nb::python_error &) {});
        throw std::move(e);
    }
    kit::call_method(cursor, KIT_NAME("close"));
}

// Whether the marker set before the statement is still there; it is
// released. Asking fails (SAVEPOINT … does not exist) when the statement
// ended the transaction; when the link was lost with it, that error is what
// the transaction ended with.
bool marker_kept(nb::handle self, nb::handle link) {
    return kit::catching(
        [&] {
            kit::trans::exchange(self, link, [&] { run_on_link(link, RELEASE_MARKER()); });
            return true;
        },
        [&](nb::python_error &e) {
            kit::trans::step_failed(self, link, e.value());
            return false;
        });
}

// After a statement that succeeded inside the driver's own transaction
// (which nothing has changed since the statement was sent: it holds the
// driver's statement lock): when it ended the transaction on the server,
// the driver's transaction is marked as ended by it, so that nothing
// written afterwards is committed one statement at a time. `ending` is what
// its words tell (`kit::mysql_ending`), `marked` whether the marker was set
// before it.
//
// DDL and the other statements that commit implicitly say so in the status
// flags of an OK reply, at no cost. A reply with rows carries none the
// client keeps: a plain read cannot have ended anything, and after any
// other such statement (ANALYZE TABLE and the other table maintenance
// statements) the link is pinged once for fresh flags.
//
// BEGIN, START TRANSACTION and COMMIT or ROLLBACK AND CHAIN end it too but
// open the next one, so the flag stays: they are told by their words (on a
// link that takes several statements, the words of each). So is LOCK
// TABLES, after which a session with autocommit off is at once inside a
// new transaction. A statement that runs others (CALL, EXECUTE, a compound
// statement) may do any of that unseen: the marker tells. The transaction
// left open on the server is rolled back at once: it holds nothing the
// caller will commit, and the link must not stay inside it once the driver
// has rolled its own back.
void note_end(nb::handle self, nb::handle link, nb::handle sent, kit::Ending ending, bool marked) {
    const kit::Attributes driver(self);
    if (kit::trans::ended(driver).is_valid())
        return;
    bool open_on_server;
    if (status_is_fresh(link)) {
        const long flags = kit::status_flags(link);
        if (flags < 0)
            return;
        open_on_server = (flags & SERVER_STATUS_IN_TRANS) != 0;
    } else {
        open_on_server = kit::is_read_statement(sent) || kit::trans::link_in_transaction(link, true);
    }
    const char *how;
    if (ending == kit::Ending::control) {
        how = "语句结束了事务：";
    } else if (ending == kit::Ending::implicit) {
        how = "语句隐式提交了事务：";
    } else if (!open_on_server) {
        how = ending == kit::Ending::unseen ? "语句结束了事务：" : "语句隐式提交了事务：";
    } else if (marked && !marker_kept(self, link)) {
        if (kit::trans::ended(driver).is_valid())
            return;  // the link was lost on the way
        how = "语句结束了事务：";
    } else {
        return;
    }
    kit::trans::ended_by_statement(self, how, sent);
    if (open_on_server)
        kit::trans::undo(link, [&] { kit::call_method(link, KIT_NAME("rollback")); });
}

// After a statement that failed inside the driver's own transaction, with
// the marker set before it (the executor's check of a failed statement has
// found the transaction open on the server): a statement that runs others
// may have ended the transaction before it failed (a procedure that commits
// and then raises a condition), which the marker tells, as for one that
// succeeded.
void note_end_of_failed(nb::handle self, nb::handle link, nb::handle sent) {
    if (kit::trans::ended(self).is_valid() || marker_kept(self, link))
        return;
    if (kit::trans::ended(self).is_valid())
        return;  // the link was lost on the way
    kit::trans::ended_by_statement(self, "语句结束了事务：", sent);
    kit::trans::undo(link, [&] { kit::call_method(link, KIT_NAME("rollback")); });
}

void record_last_sql(nb::handle self, nb::handle sent, nb::handle sql) {
    nb::object last;
    if (sent.is_valid())
        last = nb::borrow(sent);
    else if (PyUnicode_Check(sql.ptr()))
        last = kit::strip(sql);
    else
        last = nb::borrow(sql);
    nb::setattr(self, KIT_NAME("_queryStr"), last);
}

nb::object execute_sql(nb::handle self, nb::handle sql, nb::handle bind, nb::handle master,
                       nb::handle callback) {
    kit::arg_str(sql, "sql");
    // Taken before the transaction is asked about: a close from another
    // thread that this waited for has ended it.
    kit::StatementLock lock(self);
    kit::trans::refuse_if_ended(self);
    const bool write = kit::is_write_statement(sql);
    nb::object result = nb::none();

    nb::object link = kit::trans::connection(self, write ? nb::handle(Py_True) : master);
    if (link.is_none())
        kit::raise_unopened(self);
    nb::object cursor = kit::call_method(link, KIT_NAME("cursor"));

    nb::object sent;  // the text as the client sends it, once known
    bool draining = false, closed = false;
    bool exchanging = false;  // the statement has gone to the server
    // Inside the driver's own transaction: what the statement's words tell
    // of how it may end it, and whether the marker was set before it.
    bool watched = false, marked = false;
    kit::Ending ending = kit::Ending::none;
    auto finish = [&] {
        record_last_sql(self, sent, sql);
        if (!closed)
            kit::call_method(cursor, KIT_NAME("close"));
    };
    bool finished = false;
    try {
        kit::catching(
            [&] {
                PyObject *b = bind.ptr();
                const bool listed = PyList_Check(b) || PyTuple_Check(b) || PyDict_Check(b);
                if (listed && !sql.is_none() && !utils_empty(bind) &&
                    kit::runs_own(self, KIT_NAME("prepareSQL"), state.own_prepare)) {
                    sent = fill_values(link, kit::strip(sql), bind);
                } else {
                    nb::object pair = prepare(self, sql, bind);
                    nb::object seq = kit::owned(PySequence_Tuple(pair.ptr()));
                    if (PyTuple_GET_SIZE(seq.ptr()) != 2)
                        kit::raise(PyExc_ValueError, "prepareSQL() must give the statement and its values");
                    nb::object text = kit::result_str(nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)));
                    nb::handle values = PyTuple_GET_ITEM(seq.ptr(), 1);
                    if (utils_empty(values))
                        sent = text;
                    else if (!text.is_none())
                        sent = format_values(link, text, values);
                    else
                        sent = kit::call_method(cursor, KIT_NAME("mogrify"), text, values);
                }
                exchanging = true;
                {
                    const kit::Attributes driver(self);
                    if (in_own_transaction(driver)) {
                        watched = true;
                        ending = kit::mysql_ending(link, sent.ptr());
                        if (ending == kit::Ending::unseen) {
                            kit::call_method(cursor, KIT_NAME("execute"), SET_MARKER());
                            marked = true;
                        }
                    }
                }
                kit::call_method(cursor, KIT_NAME("execute"), sent);
                if (write) {
                    if (!kit::trans::is_open(self))
                        commit_unless_autocommit(nb::getattr(self, KIT_NAME("_linkID")));
                    if (kit::truth(get_config(self, KIT_NAME("deploy"))) &&
                        kit::truth(get_config(self, KIT_NAME("read_master"))))
                        nb::setattr(self, KIT_NAME("_read_master"), nb::bool_(true));
                }
                nb::handle mode = callback;
                if (utils_empty(mode))
                    mode = write ? KIT_NAME("rowcount") : nb::handle(Py_None);
                PyObject *c = mode.ptr();
                if (PyUnicode_Check(c)) {
                    result = cursor_value(cursor, mode);
                } else if (PyList_Check(c) || PyTuple_Check(c)) {
                    nb::list values_list;
                    result = values_list;
                    for (nb::handle name : nb::borrow<nb::sequence>(mode))
                        values_list.append(cursor_value(cursor, name));
                } else if (PyDict_Check(c)) {
                    nb::dict values_map;
                    result = values_map;
                    nb::object items = kit::owned(PySequence_List(kit::owned(PyMapping_Items(c)).ptr()));
                    for (nb::handle pair_item : nb::borrow<nb::list>(items))
                        values_map[pair_item[0]] = cursor_value(cursor, pair_item[1]);
                }
                // The replies of the statements after the first, read here:
                // one that reports an error fails the text as an error of
                // the first would, with no result.
                draining = true;
                kit::call_method(cursor, KIT_NAME("close"));
                closed = true;
            },
            [&](nb::python_error &e) {
                if (draining)
                    result = nb::none();
                if (kit::trans::is_open(self)) {
                    kit::trans::statement_failed(self, e.value());
                    throw std::move(e);
                }
                if (write) {
                    // A session that died mid-statement took its work with
                    // it: the original error is the one to keep.
                    nb::object lnk = nb::getattr(self, KIT_NAME("_linkID"));
                    kit::trans::undo(lnk, [&] { lnk.attr("rollback")(); });
                }
                nb::setattr(self, KIT_NAME("_error"), e.value());
                if (kit::truth(nb::getattr(self, KIT_NAME("getConfig"))("debug", true)))
                    kit::print_exc(e);
                else
                    nb::getattr(imported[KIT_NAME("Log")], KIT_NAME("error"))(e.value());
            });
        // Closing the cursor reads what the server still sends (the results
        // of further statements).
        finished = true;
        finish();
        if (watched) {
            const bool was_marked = marked;
            marked = false;  // asked about once
            note_end(self, link, sent, ending, was_marked);
        }
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        // Interrupted (KeyboardInterrupt, SystemExit) between sending the
        // statement and reading all of its answer: the link is out of step.
        // Before that only the question for the session's sql_mode, which
        // reading the statement may ask, reaches the server: broken off, it
        // has closed the link.
        if (exchanging || kit::trans::link_lost(link))
            kit::trans::exchange_broken_off(self, link, e);
        if (!finished)
            kit::catching([&] { finish(); }, [](nb::python_error &) {});
        // Asked once the cursor has read all that the server sent.
        if (marked && e.matches(PyExc_Exception))
            kit::catching([&] { note_end_of_failed(self, link, sent); }, [](nb::python_error &) {});
        throw std::move(e);
    }
    return result;
}

nb::handle leak(nb::object o) { return o.release(); }

} // namespace

NB_MODULE(wendrake, m) {
    m.doc() = "MySQL数据库驱动";
    state.module = leak(nb::borrow(m)).ptr();
    imported.bind(m);
    for (const char *name : {"sys", "time", "traceback"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("BaseDriver") = nb::module_::import_("Torvelo.database.driver.karnoth").attr("BaseDriver");
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Str", "Utils", "Log"})
        m.attr(name) = helper.attr(name);
    try {
        nb::object pymysql = nb::module_::import_("pymysql");
        nb::object cursor_class = nb::module_::import_("pymysql.cursors").attr("DictCursor");
        m.attr("pymysql") = pymysql;
        m.attr("DictCursor") = cursor_class;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError))
            throw;
        nb::object message = nb::str("Err:%s，需要安装MySQL模块：pip install pymysql").attr("__mod__")(nb::str(e.value()));
        kit::print(message);
    }
    m.attr("Plonder") = kit::import_relative(m, ".meta.plonder").attr("Plonder");
    m.attr("Brisvald") = kit::import_relative(m, ".transaction.brisvald").attr("Brisvald");

    state.keywords = leak(kit::owned(PyFrozenSet_New(
        nb::str("user password host database unix_socket port charset sql_mode read_default_file conv "
                "use_unicode client_flag cursorclass init_command connect_timeout read_default_group "
                "autocommit local_infile max_allowed_packet defer_connect auth_plugin_map read_timeout "
                "write_timeout bind_address binary_prefix program_name server_public_key ssl ssl_ca "
                "ssl_cert ssl_disabled ssl_key ssl_verify_cert ssl_verify_identity compress named_pipe "
                "passwd db").attr("split")().ptr()))).ptr();

    state.link_key = leak(kit::owned(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type))).ptr();
    for (const char *name : {"date", "datetime", "time", "timedelta"})
        state.formatted_types.push_back(leak(nb::module_::import_("datetime").attr(name)).ptr());
    state.formatted_types.push_back(leak(nb::module_::import_("decimal").attr("Decimal")).ptr());
    state.quote_text = leak(nb::cpp_function(quote_text, nb::arg("value").none(),
                                             nb::arg("mapping").none() = nb::none()))
                           .ptr();

    auto arg = [](const char *name) { return nb::arg(name).none(); };
    nb::object cls =
        kit::Class(m, "Wendrake", nb::make_tuple(m.attr("BaseDriver"), m.attr("Plonder"), m.attr("Brisvald")),
                   kit::abc_meta())
            .doc("MySQL数据库驱动")
            .method("__init__", init, arg("config"), nb::sig("def __init__(self, config: dict) -> None"),
                    "初始化MySQL驱动\n:param config: 数据库连接配置")
            .method("_createConnection", create_connection, arg("config"),
                    nb::sig("def _createConnection(self, config: dict)"),
                    "创建数据库连接\n:param config: 连接配置\n:return: 数据库连接")
            .method("ping", ping, arg("connect") = nb::none(), arg("reconnect") = false,
                    nb::sig("def ping(self, connect=None, reconnect: bool = False) -> bool"),
                    "测试数据库连接是否可用，可选断线重连\n:param connect: 数据库连接，None为当前连接\n"
                    ":param reconnect: 是否断线重连\n:return: bool")
            .method("_executeSQL", execute_sql, arg("sql"), arg("bind") = nb::none(),
                    arg("master") = nb::none(), arg("callback") = nb::none(),
                    nb::sig("def _executeSQL(self, sql: str, bind=None, master: bool = None, callback=None)"),
                    "执行SQL语句\n:param sql: SQL语句\n:param bind: 绑定参数\n:param master: 是否使用主库\n"
                    ":param callback: 返回结果的游标属性\n:return: 游标属性的值")
            .method("_Wendrake__callback", callback_value, arg("cursor"), arg("fn"), nb::arg("args"),
                    nb::arg("kwargs"), nb::sig("def _Wendrake__callback(self, cursor, fn, *args, **kwargs)"),
                    "取游标属性的值，可调用时调用\n:param cursor: 游标\n:param fn: 属性名")
            .method("prepareSQL", prepare_sql, arg("sql"), arg("bind"),
                    nb::sig("def prepareSQL(self, sql: str, bind)"),
                    "预处理SQL语句：去除首尾空白，转换占位符\n:param sql: SQL语句\n:param bind: 绑定参数\n"
                    ":return: tuple")
            .finish();
    state.own_prepare = cls.attr("__dict__")["prepareSQL"].inc_ref().ptr();
}
