// What the SQL drivers share about statement text.
#pragma once

#include <nanobind/nanobind.h>

namespace kit {

namespace nb = nanobind;

// Whether a statement is a write: after leading white space and SQL
// comments ("-- …" and "# …" to the end of the line, "/* … */"), its text
// begins, in any letter case, with INSERT, UPDATE, DELETE or REPLACE.
// Anything that is not a str is no write.
inline bool is_write_statement(nb::handle sql) {
    PyObject *s = sql.ptr();
    if (!PyUnicode_Check(s))
        return false;
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? PyUnicode_READ(kind, data, i) : 0; };

    Py_ssize_t i = 0;
    for (;;) {
        while (i < n && Py_UNICODE_ISSPACE(at(i)))
            ++i;
        if ((at(i) == '-' && at(i + 1) == '-') || at(i) == '#') {
            while (i < n && at(i) != '\n')
                ++i;
        } else if (at(i) == '/' && at(i + 1) == '*') {
            i += 2;
            while (i < n && !(at(i) == '*' && at(i + 1) == '/'))
                ++i;
            i = i < n ? i + 2 : n;
        } else {
            break;
        }
    }

    static const char *const words[] = {"insert", "update", "delete", "replace"};
    for (const char *word : words) {
        Py_ssize_t j = 0;
        while (word[j] && i + j < n) {
            Py_UCS4 c = at(i + j);
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            if (c != (Py_UCS4) word[j])
                break;
            ++j;
        }
        if (!word[j])
            return true;
    }
    return false;
}

} // namespace kit

namespace kit {

// ---------------------------------------------------------------------------
// Placeholders in statement text
// ---------------------------------------------------------------------------

// The SQL a statement is read as: what quotes it and what comments it.
//
// - MySQL: '…' and "…" end at the same quote, which a backslash or a second
//   quote escapes; `…` ends at a backquote, which a second one escapes;
//   "#" and "-- " (two dashes and a blank or a control character) comment
//   to the end of the line, "/* … */" comments, but "/*!" and "/*M!" hold
//   code the server runs.
// - SQLite: '…', "…" and `…` escape their quote by doubling it only, […]
//   quotes a name, "--" comments to the end of the line, "/* … */" comments;
//   "#" is no comment.
enum class Dialect { mysql, sqlite };

// A character of a placeholder's name: an ASCII letter, digit or "_", or
// any character beyond ASCII that is a letter or a digit (so ":名前" is a
// whole name, and ":id" is not found at the start of ":idé").
inline bool is_name_char(Py_UCS4 c) {
    if (c < 128)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return Py_UNICODE_ISALNUM(c);
}

// Read access to the characters of a text, without calling into it (a str
// subclass cannot take part).
class TextView {
public:
    explicit TextView(PyObject *text)
        : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), size_(PyUnicode_GET_LENGTH(text)) {}
    Py_ssize_t size() const { return size_; }
    // The character at `i`, or 0 past the end.
    Py_UCS4 operator[](Py_ssize_t i) const { return i < size_ ? PyUnicode_READ(kind_, data_, i) : 0; }
    // Where the name that may start at `i` ends.
    Py_ssize_t name_end(Py_ssize_t i) const {
        while (i < size_ && is_name_char((*this)[i]))
            ++i;
        return i;
    }

private:
    int kind_;
    const void *data_;
    Py_ssize_t size_;
};

// Walks a statement once, left to right, and reports each placeholder that
// stands outside quoted text and comments: with `mark` '?' every "?"
// (`found(at, at + 1)`), with `mark` ':' every ":" directly followed by a
// name character (`found(at, end)`, `end` being where the name's run of name
// characters ends; a ":" followed by anything else, as in ":=", is no
// placeholder). `found` gives the position where the walk goes on: `at + 1`
// to leave the placeholder, or the end of what it took as the placeholder.
// Quoted text or a comment left open runs to the end of the statement.
template <typename Found>
inline void scan_placeholders(PyObject *text, Dialect dialect, Py_UCS4 mark, Found &&found) {
    const TextView t(text);
    const Py_ssize_t n = t.size();
    const bool mysql = dialect == Dialect::mysql;
    auto line_end = [&](Py_ssize_t i) {
        while (i < n && t[i] != '\n')
            ++i;
        return i;
    };
    Py_ssize_t i = 0;
    while (i < n) {
        const Py_UCS4 c = t[i];
        if (c == '\'' || c == '"' || c == '`' || (c == '[' && !mysql)) {
            const Py_UCS4 close = c == '[' ? ']' : c;
            const bool backslash = mysql && c != '`';
            Py_ssize_t j = i + 1;
            for (;;) {
                if (j >= n) {
                    i = n;
                    break;
                }
                const Py_UCS4 d = t[j];
                if (backslash && d == '\\') {
                    j += 2;
                } else if (d == close) {
                    if (close != ']' && j + 1 < n && t[j + 1] == close) {
                        j += 2;
                    } else {
                        i = j + 1;
                        break;
                    }
                } else {
                    ++j;
                }
            }
        } else if (c == '#' && mysql) {
            i = line_end(i);
        } else if (c == '-' && t[i + 1] == '-' &&
                   (!mysql || i + 2 >= n || t[i + 2] <= ' ' || Py_UNICODE_ISSPACE(t[i + 2]))) {
            i = line_end(i);
        } else if (c == '/' && t[i + 1] == '*') {
            if (mysql && (t[i + 2] == '!' || (t[i + 2] == 'M' && t[i + 3] == '!'))) {
                i += 2;  // code: read on inside it
                continue;
            }
            Py_ssize_t j = i + 2;
            while (j < n && !(t[j] == '*' && t[j + 1] == '/'))
                ++j;
            i = j < n ? j + 2 : n;
        } else if (c == mark && mark == '?') {
            i = found(i, i + 1);
        } else if (c == mark && mark == ':' && i + 1 < n && is_name_char(t[i + 1])) {
            i = found(i, t.name_end(i + 1));
        } else {
            ++i;
        }
    }
}

// A new text made of a statement's runs, copied as they are (or with each
// "%" doubled, for a text the client formats), and replacements between
// them. Linear in the statement's length.
class Rewriter {
public:
    Rewriter(PyObject *source, bool double_percent) : source_(source), percent_(double_percent) {}

    // Copies the statement up to `begin`, puts `with` in place of what
    // stands up to `end`.
    void replace(Py_ssize_t begin, Py_ssize_t end, nb::handle with) {
        copy(begin);
        append(with.ptr());
        done_ = end;
    }

    // The new text: exactly a str.
    nb::str finish() {
        copy(PyUnicode_GET_LENGTH(source_));
        if (!pieces_.is_valid())
            return nb::steal<nb::str>(PyUnicode_New(0, 0));
        if (PyList_GET_SIZE(pieces_.ptr()) == 1)
            return nb::borrow<nb::str>(PyList_GET_ITEM(pieces_.ptr(), 0));
        nb::object empty = nb::steal(PyUnicode_New(0, 0));
        if (!empty.is_valid())
            throw nb::python_error();
        PyObject *joined = PyUnicode_Join(empty.ptr(), pieces_.ptr());
        if (!joined)
            throw nb::python_error();
        return nb::steal<nb::str>(joined);
    }

private:
    void copy(Py_ssize_t to) {
        if (to <= done_)
            return;
        PyObject *run = PyUnicode_Substring(source_, done_, to);
        if (!run)
            throw nb::python_error();
        nb::object piece = nb::steal(run);
        done_ = to;
        if (percent_ && PyUnicode_FindChar(run, '%', 0, PyUnicode_GET_LENGTH(run), 1) >= 0) {
            nb::object from = nb::steal(PyUnicode_FromString("%"));
            nb::object to_text = nb::steal(PyUnicode_FromString("%%"));
            if (!from.is_valid() || !to_text.is_valid())
                throw nb::python_error();
            PyObject *doubled = PyUnicode_Replace(run, from.ptr(), to_text.ptr(), -1);
            if (!doubled)
                throw nb::python_error();
            piece = nb::steal(doubled);
        }
        append(piece.ptr());
    }

    void append(PyObject *piece) {
        if (!pieces_.is_valid())
            pieces_ = nb::list();
        if (PyList_Append(pieces_.ptr(), piece) < 0)
            throw nb::python_error();
    }

    PyObject *source_;
    bool percent_;
    Py_ssize_t done_ = 0;
    nb::object pieces_;  // made with the first piece
};

// The names of a mapping of values, by which ":name" placeholders find
// their key. A key's name is its text form: a text key itself, any other
// key its str (the key 5 is ":5"). A name is a run of name characters, or
// such runs joined by "." (the key 2.5, the key "user.id"); a key whose text
// form is no such name (the key -1, the key "a b") is no placeholder's. A
// placeholder takes a key only as a whole: ":idx" never takes the key "id";
// ":user.id" takes the key "user.id", else the key "user" (leaving ".id").
// The first key of a name in the mapping's order wins.
class PlaceholderNames {
public:
    // `keys`: a list of the mapping's keys, in its order.
    explicit PlaceholderNames(nb::handle keys) {
        const Py_ssize_t count = PyList_GET_SIZE(keys.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::object name = text_form(PyList_GET_ITEM(keys.ptr(), i));
            const TextView t(name.ptr());
            if (t.size() == 0 || !is_name_char(t[0]))
                continue;
            const Py_ssize_t run = t.name_end(0);
            const Py_ssize_t end = dotted_end(t, run);
            if (end != t.size())
                continue;
            dotted_ = dotted_ || end != run;
            if (PyDict_SetDefault(names_.ptr(), name.ptr(), nb::int_(i).ptr()) == nullptr)
                throw nb::python_error();
        }
    }

    // For the placeholder at `at` (its ":") whose name characters run to
    // `end`: the index of the key it takes in the list of keys, or -1;
    // `taken_end` is set to where the placeholder ends and `name` to the
    // key's name.
    Py_ssize_t match(PyObject *text, Py_ssize_t at, Py_ssize_t end, Py_ssize_t &taken_end,
                     nb::object &name) const {
        if (PyDict_GET_SIZE(names_.ptr()) == 0)
            return -1;
        Py_ssize_t stops[2] = {dotted_ ? dotted_end(TextView(text), end) : end, end};
        for (Py_ssize_t k = stops[0] == end ? 1 : 0; k < 2; ++k) {
            nb::object candidate = nb::steal(PyUnicode_Substring(text, at + 1, stops[k]));
            if (!candidate.is_valid())
                throw nb::python_error();
            PyObject *index = PyDict_GetItemWithError(names_.ptr(), candidate.ptr());
            if (index) {
                taken_end = stops[k];
                name = std::move(candidate);
                return PyLong_AsSsize_t(index);
            }
            if (PyErr_Occurred())
                throw nb::python_error();
        }
        return -1;
    }

private:
    // Where a name whose first run ends at `run` ends: further runs joined
    // by "." belong to it.
    static Py_ssize_t dotted_end(const TextView &t, Py_ssize_t run) {
        while (t[run] == '.' && run + 1 < t.size() && is_name_char(t[run + 1]))
            run = t.name_end(run + 1);
        return run;
    }

    // Exactly a str: the text of a text key, the str of any other.
    static nb::object text_form(nb::handle key) {
        nb::object text = nb::steal(PyUnicode_Check(key.ptr()) ? PyUnicode_FromObject(key.ptr())
                                                                : PyObject_Str(key.ptr()));
        if (text.is_valid() && !PyUnicode_CheckExact(text.ptr()))
            text = nb::steal(PyUnicode_FromObject(text.ptr()));
        if (!text.is_valid())
            throw nb::python_error();
        return text;
    }

    nb::dict names_;       // name -> index of its first key
    bool dotted_ = false;  // some name holds "."
};

} // namespace kit
