// What the SQL drivers share about statement text.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kit {

namespace nb = nanobind;

// The error the driver recorded last (`_error`) raised again; `otherwise`
// (a ConnectionError) when it holds none.
[[noreturn]] inline void raise_recorded(nb::handle driver, const char *otherwise) {
    nb::object error = nb::getattr(driver, "_error", nb::none());
    if (PyExceptionInstance_Check(error.ptr()))
        PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
    else
        PyErr_SetString(PyExc_ConnectionError, otherwise);
    throw nb::python_error();
}

// For a statement whose link could not be opened: the error the failed
// opening recorded as the driver's last error is raised again, so the caller
// learns why (a ConnectionError when none was recorded).
[[noreturn]] inline void raise_unopened(nb::handle driver) { raise_recorded(driver, "数据库连接失败"); }

namespace detail {

// Where the first word of the `n` characters at `data` (of the text's own
// width) begins: past white space and comments, as `statement_begins_with`
// reads them.
template <typename Char> inline Py_ssize_t first_word(const Char *data, Py_ssize_t n) {
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? (Py_UCS4) data[i] : 0; };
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
            return i;
        }
    }
}

// Whether the characters from `i` begin with `word` (lower-case ASCII) in
// any letter case.
template <typename Char> inline bool word_at(const Char *data, Py_ssize_t n, Py_ssize_t i, const char *word) {
    Py_ssize_t j = 0;
    while (word[j] && i + j < n) {
        Py_UCS4 c = data[i + j];
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        if (c != (Py_UCS4) word[j])
            break;
        ++j;
    }
    return !word[j];
}

// The first letter of the word at `i` in lower case (0 past the end).
template <typename Char> inline Py_UCS4 lower_at(const Char *data, Py_ssize_t n, Py_ssize_t i) {
    Py_UCS4 c = i < n ? (Py_UCS4) data[i] : 0;
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

template <typename Char>
inline bool begins_with(const Char *data, Py_ssize_t n, std::initializer_list<const char *> words) {
    const Py_ssize_t i = first_word(data, n);
    // A word whose first letter differs is passed over without reading on.
    const Py_UCS4 first = lower_at(data, n, i);
    for (const char *word : words)
        if ((!word[0] || (Py_UCS4) (unsigned char) word[0] == first) && word_at(data, n, i, word))
            return true;
    return false;
}

template <typename Char> inline bool begins_with_write(const Char *data, Py_ssize_t n) {
    const Py_ssize_t i = first_word(data, n);
    switch (lower_at(data, n, i)) {
        case 'i':
            return word_at(data, n, i, "insert");
        case 'u':
            return word_at(data, n, i, "update");
        case 'd':
            return word_at(data, n, i, "delete");
        case 'r':
            return word_at(data, n, i, "replace");
        default:
            return false;
    }
}

// Calls `read(units, n)` with the code units of the str `text` at their own
// width (Py_UCS1, Py_UCS2 or Py_UCS4) and its length.
template <typename Read> inline auto with_code_units(PyObject *text, Read &&read) {
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return read(static_cast<const Py_UCS1 *>(data), n);
        case PyUnicode_2BYTE_KIND:
            return read(static_cast<const Py_UCS2 *>(data), n);
        default:
            return read(static_cast<const Py_UCS4 *>(data), n);
    }
}

} // namespace detail

// Whether a statement begins with one of `words` (lower-case ASCII): after
// leading white space and SQL comments ("-- …" and "# …" to the end of the
// line, "/* … */"), its text begins with the word in any letter case.
// Anything that is not a str begins with none.
inline bool statement_begins_with(nb::handle sql, std::initializer_list<const char *> words) {
    PyObject *s = sql.ptr();
    if (!PyUnicode_Check(s))
        return false;
    return detail::with_code_units(
        s, [&](const auto *units, Py_ssize_t n) { return detail::begins_with(units, n, words); });
}

// Whether a statement is a write: it begins with INSERT, UPDATE, DELETE or
// REPLACE.
inline bool is_write_statement(nb::handle sql) {
    PyObject *s = sql.ptr();
    if (!PyUnicode_Check(s))
        return false;
    return detail::with_code_units(
        s, [](const auto *units, Py_ssize_t n) { return detail::begins_with_write(units, n); });
}

// Whether a statement only reads (SELECT, WITH, SHOW, DESCRIBE, EXPLAIN,
// VALUES, TABLE, HELP, or a parenthesised SELECT): it never ends a
// transaction.
inline bool is_read_statement(nb::handle sql) {
    return statement_begins_with(sql, {"select", "with", "show", "desc", "explain", "values",
                                       "table", "help", "("});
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
//   "#" and "-- " (two dashes and a blank or a control character, 0x00 to
//   0x20 or 0x7f) comment to the end of the line, "/* … */" comments, but
//   "/*!" and "/*M!" hold code the server runs or, by its version, skips.
//   Three modes of the session change how quotes end (see `Reading`).
// - SQLite: '…', "…" and `…` escape their quote by doubling it only, […]
//   quotes a name, "--" comments to the end of the line, "/* … */" comments;
//   "#" is no comment.
enum class Dialect { mysql, sqlite };

// The rules a statement is read by: its dialect and, for MySQL, the two
// modes of the session that change how quotes end.
struct Reading {
    Dialect dialect = Dialect::mysql;
    // A backslash escapes the next character in '…' and "…" strings; off
    // under NO_BACKSLASH_ESCAPES, where a backslash is a character like any
    // other.
    bool backslash_escapes = true;
    // "…" quotes a name, as `…` does (ANSI_QUOTES): no backslash escapes in
    // it.
    bool ansi_quotes = false;
    // […] quotes a name, "]]" standing for "]" in it (MariaDB's MSSQL
    // mode).
    bool brackets = false;
    // The text may hold several statements (the link accepts them), and one
    // may change the session's modes for those after it.
    bool several_statements = false;
    // Read by the defaults only as far as every session reads alike: up to
    // the first backslash inside quotes, where the walk stops.
    bool provisional = false;
};

// What a walk over a statement met (`scan_placeholders`).
enum : int {
    SCAN_STOPPED = 2,                     // a provisional walk stopped where the session decides
    SCAN_BRACKETS_READ_OTHERWISE = 4,     // a "[…]" held what reads otherwise as a name
};

// The `mark` of a walk over a SQLite statement that reports each of
// SQLite's variables: "?", "?NNN", and ":name", "@name", "$name", "#name".
constexpr Py_UCS4 SQLITE_VARIABLES = 1;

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

namespace detail {

// Why a placeholder cannot be told (`raise_unsure`).
enum class Unsure { comment, backslash, session };

// A placeholder past a point where the server's possible readings of the
// text part: after an executable comment whose end they put at different
// places, after a backslash that follows the first of several statements,
// or after a statement that may change the session's modes.
[[noreturn]] inline void raise_unsure(Unsure why) {
    PyErr_SetString(PyExc_ValueError,
                    why == Unsure::comment
                        ? "where an executable comment (\"/*!\" or \"/*M!\") ends depends on whether "
                          "the server runs it or skips it (quoted text or a line comment in it holds "
                          "\"*/\" or \"/*\", or it holds another one): no value can be filled in after it"
                    : why == Unsure::backslash
                        ? "the text holds several statements, and a backslash after the first: an "
                          "earlier statement may change how the server reads it (sql_mode), so no "
                          "value can be filled in after that backslash"
                        : "the text holds several statements, and one before the placeholder may change "
                          "how the server reads the rest (sql_mode, the character set): no value can be "
                          "filled in after it, only after statements that read or write rows, define "
                          "tables, end a transaction or set one user variable");
    throw nb::python_error();
}

// MySQL's white space between words.
inline bool mysql_space(Py_UCS4 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether "--" at `i` starts a MySQL comment: the character after it is a
// blank or a control character (or the text ends).
template <typename At> inline bool mysql_dashes(At &&at, Py_ssize_t i) {
    const Py_UCS4 after = at(i + 2);
    return at(i) == '-' && at(i + 1) == '-' && (after <= ' ' || after == 0x7f);
}

// A character of an unquoted MySQL name: ASCII letters, digits, "_", "$",
// and every character beyond ASCII.
inline bool mysql_name_char(Py_UCS4 c) {
    return c >= 128 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
}

// Whether a statement of a text that holds several, the characters
// [begin, end), surely leaves the session's modes and character set as they
// are, for the statements after it to be read by them: it begins (after
// blanks and plain comments) with a word of the statements that read or
// write rows, define tables or end a transaction, or it sets one user
// variable ("SET @name = …", no "," nor "@@" in it). Anything else may
// change them: any other SET, a CALL (a procedure's mode stays in the
// status flags), EXECUTE, a compound statement, an executable comment.
template <typename Char>
inline bool keeps_session(const Char *s, Py_ssize_t begin, Py_ssize_t end) {
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < end ? (Py_UCS4) s[i] : 0; };
    Py_ssize_t i = begin;
    for (;;) {
        while (i < end && mysql_space(at(i)))
            ++i;
        if (at(i) == '#' || mysql_dashes(at, i)) {
            while (i < end && at(i) != '\n')
                ++i;
        } else if (at(i) == '/' && at(i + 1) == '*' && at(i + 2) != '!' && !(at(i + 2) == 'M' && at(i + 3) == '!')) {
            i += 2;
            while (i < end && !(at(i) == '*' && at(i + 1) == '/'))
                ++i;
            i += 2;
        } else {
            break;
        }
    }
    if (i >= end)
        return true;  // nothing but comments
    if (at(i) == '(')
        return true;
    auto word = [&](const char *w) {
        Py_ssize_t j = 0;
        for (; w[j]; ++j) {
            Py_UCS4 c = at(i + j);
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            if (c != (Py_UCS4) w[j])
                return false;
        }
        return !mysql_name_char(at(i + j));
    };
    for (const char *w : {"select", "insert", "update", "delete", "replace", "with", "values", "table", "show",
                          "describe", "desc", "explain", "help", "create", "alter", "drop", "truncate", "rename",
                          "commit", "rollback"})
        if (word(w))
            return true;
    if (!word("set"))
        return false;
    Py_ssize_t j = i + 3;
    while (j < end && mysql_space(at(j)))
        ++j;
    if (!(at(j) == '@' && mysql_name_char(at(j + 1))))
        return false;
    for (Py_ssize_t k = j + 1; k < end; ++k)
        if (at(k) == ',' || (at(k) == '@' && at(k + 1) == '@'))
            return false;
    return true;
}

// Whether the name that a "[" at `i` opens under MSSQL (to a "]" that no
// second one follows, or the end) holds what the default reading takes
// otherwise than as part of a name: a quote, a comment's start or end, a
// ";", a placeholder's mark, or a "]]".
template <typename Char>
inline bool brackets_read_otherwise(const Char *s, Py_ssize_t i, Py_ssize_t n) {
    for (Py_ssize_t j = i + 1; j < n; ++j) {
        const Py_UCS4 c = s[j], next = j + 1 < n ? (Py_UCS4) s[j + 1] : 0;
        if (c == ']')
            return next == ']';
        if (c == '\'' || c == '"' || c == '`' || c == '#' || c == ';' || c == '?' || c == ':' ||
            (c == '-' && next == '-') || (c == '/' && next == '*') || (c == '*' && next == '/'))
            return true;
    }
    return false;
}

// The first position from `i` on whose character is one of `starts`, or `n`.
template <typename Char>
inline Py_ssize_t skip_plain(const Char *s, Py_ssize_t i, const Py_ssize_t n, const bool (&starts)[256]) {
    if constexpr (sizeof(Char) == 1) {
        while (i < n && !starts[s[i]])
            ++i;
    } else {
        while (i < n && (s[i] >= 128 || !starts[s[i]]))
            ++i;
    }
    return i;
}

// Where the SQLite variable that may start at `i` ends, as SQLite's
// tokenizer reads it: "?" and its digits; ":", "@", "$" or "#" and a run of
// name characters (ASCII letters, digits, "_", "$", anything beyond ASCII),
// in which "::" may stand and which a "(…)" may end; `i` when none starts
// there ("#" before a digit, a mark without a name).
template <typename Char>
inline Py_ssize_t sqlite_variable_end(const Char *s, Py_ssize_t i, Py_ssize_t n) {
    auto at = [&](Py_ssize_t k) -> Py_UCS4 { return k < n ? (Py_UCS4) s[k] : 0; };
    auto digit = [](Py_UCS4 c) { return c >= '0' && c <= '9'; };
    Py_ssize_t j = i + 1;
    if (s[i] == '?') {
        while (digit(at(j)))
            ++j;
        return j;
    }
    if (s[i] == '#' && digit(at(j)))
        return i;  // a register of SQLite's own nested statements
    Py_ssize_t letters = 0;
    while (j < n) {
        const Py_UCS4 c = s[j];
        if (c >= 128 || is_name_char(c) || c == '$') {
            ++letters;
            ++j;
        } else if (c == '(' && letters > 0) {
            do
                ++j;
            while (j < n && !(at(j) == ' ' || (at(j) >= '\t' && at(j) <= '\r')) && at(j) != ')');
            return at(j) == ')' ? j + 1 : i;
        } else if (c == ':' && at(j + 1) == ':') {
            j += 2;
        } else {
            break;
        }
    }
    return letters > 0 ? j : i;
}

// The scan of `scan_placeholders` over the characters as stored.
template <typename Char, typename Found>
inline int scan_placeholders(const Char *s, Py_ssize_t n, const Reading &reading, Py_UCS4 mark,
                              Found &found) {
    const bool mysql = reading.dialect == Dialect::mysql;
    // The characters that may start something: quotes, comments, the end of
    // an executable comment, the mark (none beyond ASCII).
    bool starts[256] = {};
    for (char c : {'\'', '"', '`', '-', '/'})
        starts[(unsigned char) c] = true;
    starts[mysql ? '#' : '['] = true;
    starts['['] = true;
    starts['*'] = mysql;
    starts[';'] = mysql;
    starts[mark] = true;
    const bool variables = mark == SQLITE_VARIABLES && !mysql;
    if (variables)
        for (char c : {'?', ':', '@', '$', '#'})
            starts[(unsigned char) c] = true;
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? (Py_UCS4) s[i] : 0; };
    // Whether the mark of a placeholder may stand anywhere after `i`.
    auto mark_after = [&](Py_ssize_t i) {
        if (mark != '?' && mark != ':')
            return true;
        while (++i < n)
            if (s[i] == mark)
                return true;
        return false;
    };
    auto line_end = [&](Py_ssize_t i) {
        while (i < n && s[i] != '\n')
            ++i;
        return i;
    };
    // No placeholder from `sure_until` on can be told (`raise_unsure`, which
    // `unsure_why` says why).
    Py_ssize_t sure_until = n;
    Unsure unsure_why = Unsure::comment;
    auto unsure_from = [&](Py_ssize_t at, Unsure why) {
        if (at < sure_until) {
            sure_until = at;
            unsure_why = why;
        }
    };
    // Where the statement that ends at the next ";" began.
    Py_ssize_t statement = 0;
    // From here on a statement before may have changed the session's modes:
    // a provisional walk stops at a placeholder there, to learn whether the
    // link runs several statements.
    Py_ssize_t session_changed = n;
    // At a placeholder: whether it can be told, else stop or raise.
    auto unsure_at = [&](Py_ssize_t i) {
        if (i >= session_changed && reading.provisional)
            return true;
        if (i >= sure_until)
            raise_unsure(unsure_why);
        return false;
    };
    // Inside "/*!" or "/*M!", read as the code it holds. A server that skips
    // it ends it at the first "*/" and takes a "/*" in it as a nested
    // comment, quotes or not: where quoted text or a line comment in it holds
    // either, or it holds another "/*!", the two readings part.
    bool executable = false;
    auto holds_comment_mark = [&](Py_ssize_t from, Py_ssize_t to) {
        for (Py_ssize_t k = from; k + 1 < to; ++k)
            if ((s[k] == '*' && s[k + 1] == '/') || (s[k] == '/' && s[k + 1] == '*'))
                return true;
        return false;
    };
    // After the first of several statements, the reading holds up to the
    // first backslash, whatever the modes the statements before set.
    bool separated = false;
    int met = 0;
    Py_ssize_t i = 0;
    for (;;) {
        i = skip_plain(s, i, n, starts);
        if (i >= n)
            return met;
        const Py_UCS4 c = s[i];
        if (variables && (c == '?' || c == ':' || c == '@' || c == '$' || c == '#')) {
            const Py_ssize_t end = sqlite_variable_end(s, i, n);
            i = end > i ? found(i, end, false) : i + 1;
        } else if (c == mark && mark == '?') {
            if (unsure_at(i))
                return met | SCAN_STOPPED;
            i = found(i, i + 1, executable);
        } else if (c == mark && mark == ':' && i + 1 < n && is_name_char(s[i + 1])) {
            Py_ssize_t end = i + 1;
            while (end < n && is_name_char(s[end]))
                ++end;
            if (unsure_at(i))
                return met | SCAN_STOPPED;
            i = found(i, end, executable);
        } else if (c == '[' && mysql && !reading.brackets) {
            // A name under MSSQL, else no token at all: the readings part
            // only when what stands inside reads otherwise.
            if (brackets_read_otherwise(s, i, n)) {
                if (reading.provisional)
                    return met | SCAN_STOPPED;
                met |= SCAN_BRACKETS_READ_OTHERWISE;
            }
            ++i;
        } else if (c == mark && mark == ';') {
            i = found(i, i + 1, executable);
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const Py_UCS4 close = c == '[' ? ']' : c;
            // "]]" stands for "]" in MSSQL's […], not in SQLite's.
            const bool doubled = close != ']' || mysql;
            const bool backslash = mysql && reading.backslash_escapes &&
                                   (c == '\'' || (c == '"' && !reading.ansi_quotes));
            const Py_ssize_t from = i;
            Py_ssize_t j = i + 1;
            for (;;) {
                while (j < n && s[j] != close && !(backslash && s[j] == '\\'))
                    ++j;
                if (j >= n) {
                    i = n;
                    break;
                }
                if (s[j] == '\\') {
                    if (reading.provisional) {
                        // A run of backslashes ends the quoted text at the
                        // same place with and without backslash escapes,
                        // unless it is odd and the quote follows it. Past
                        // the first ";" a statement before may have changed
                        // the modes: there the session decides.
                        Py_ssize_t run = j;
                        while (run < n && s[run] == '\\')
                            ++run;
                        if (statement > 0 || ((run - j) % 2 == 1 && at(run) == close))
                            return mark_after(j) ? met | SCAN_STOPPED : met;
                        j = run;
                        continue;
                    }
                    j += 2;
                } else if (doubled && at(j + 1) == close) {
                    j += 2;
                } else {
                    i = j + 1;
                    break;
                }
            }
            if (executable && holds_comment_mark(from, i))
                unsure_from(from, Unsure::comment);
        } else if (c == '#' || (c == '-' && at(i + 1) == '-' && (!mysql || mysql_dashes(at, i)))) {
            const Py_ssize_t from = i;
            i = line_end(i);
            if (executable && holds_comment_mark(from, i))
                unsure_from(from, Unsure::comment);
        } else if (c == '/' && at(i + 1) == '*') {
            if (mysql && (at(i + 2) == '!' || (at(i + 2) == 'M' && at(i + 3) == '!'))) {
                if (executable)
                    unsure_from(i, Unsure::comment);
                executable = true;
                i += 2;  // code: read on inside it
                continue;
            }
            Py_ssize_t j = i + 2;
            while (j < n && !(s[j] == '*' && at(j + 1) == '/'))
                ++j;
            i = j < n ? j + 2 : n;
        } else if (c == '*') {
            if (executable && at(i + 1) == '/') {
                executable = false;
                i += 2;
            } else {
                ++i;
            }
        } else if (c == ';') {
            if (reading.several_statements && !separated) {
                separated = true;
                Py_ssize_t backslash = i + 1;
                while (backslash < n && s[backslash] != '\\')
                    ++backslash;
                unsure_from(backslash, Unsure::backslash);
            }
            if (session_changed == n && !keeps_session(s, statement, i)) {
                session_changed = i + 1;
                if (reading.several_statements)
                    unsure_from(i + 1, Unsure::session);
            }
            statement = ++i;
        } else {
            ++i;
        }
    }
}

} // namespace detail

// Walks a statement once, left to right, and reports each placeholder that
// stands outside quoted text and comments: with `mark` '?' every "?"
// (`found(at, at + 1, executable)`), with `mark` ':' every ":" directly
// followed by a name character (`found(at, end, executable)`, `end` being
// where the name's run of name characters ends; a ":" followed by anything
// else, as in ":=", is no placeholder); with `mark` ';' every ";" that ends
// a statement (`found(at, at + 1, executable)`). `executable` tells a placeholder
// inside an executable comment, where the server runs the value's SQL text
// or skips it as part of the comment. `found` gives the position where the
// walk goes on: `at + 1` to leave the placeholder, or the end of what it
// took as the placeholder. Quoted text or a comment left open runs to the
// end of the statement. A placeholder after an executable comment whose end
// the server's two readings put at different places raises ValueError, and
// so, for a reading of several statements, does one past a backslash after
// the first ";" and one after a statement that may change the session's
// modes (`keeps_session`). Gives what it met (SCAN_…): a "[…]" that reads
// otherwise as a name, or, for a provisional reading, that it stopped where
// the session decides (a backslash inside quotes that the modes read
// otherwise, with a placeholder's mark somewhere after it; such a "[…]"; a
// placeholder after a statement that may change the session). A provisional
// walk that meets such a backslash with no mark after it ends there: no
// reading can find a placeholder in the rest. A backslash reads otherwise
// only in an odd run right before the closing quote ('it\'s'), or anywhere
// past the first ";"; 'C:\\' and '\n' end where they end in every mode.
template <typename Found>
inline int scan_placeholders(PyObject *text, const Reading &reading, Py_UCS4 mark, Found &&found) {
    return detail::with_code_units(text, [&](const auto *units, Py_ssize_t n) {
        return detail::scan_placeholders(units, n, reading, mark, found);
    });
}

// ---------------------------------------------------------------------------
// The session's quoting rules on a MySQL link
// ---------------------------------------------------------------------------

// The capability of several statements in one text, in PyMySQL's
// `client_flag`.
constexpr long CLIENT_MULTI_STATEMENTS = 1L << 16;

// Whether the link is to a MariaDB server (which says so in its version).
inline bool is_mariadb(nb::handle link) {
    nb::object version = optional_attr(link, KIT_NAME("server_version"));
    if (!version.is_valid() || !PyUnicode_Check(version.ptr()))
        return false;
    const Py_ssize_t found = PyUnicode_Find(version.ptr(), KIT_NAME("MariaDB").ptr(), 0,
                                            PyUnicode_GET_LENGTH(version.ptr()), 1);
    if (found == -2)
        throw nb::python_error();
    return found >= 0;
}

// For an exchange with the server on `link` that an error not derived from
// Exception (KeyboardInterrupt, SystemExit, …) broke off: the server may
// still send, or wait for, the rest of it, so the link is out of step and is
// closed the way PyMySQL closes a broken link (`_force_close`: the socket
// only, nothing more is sent). Gives whether it was closed so: an Exception
// leaves the link as it is, and so does a link without that operation
// (SQLite's, which an interruption leaves in step).
inline bool close_broken_off(nb::handle link, const nb::python_error &error) {
    if (error.matches(PyExc_Exception) || !link.is_valid() || link.is_none())
        return false;
    nb::object force_close = optional_attr(link, KIT_NAME("_force_close"));
    if (!force_close.is_valid())
        return false;
    catching([&] { force_close(); }, [](nb::python_error &) {});
    return true;
}

// Runs `body`, an exchange with the server on `link`; an error not derived
// from Exception escaping from it closes the link (`close_broken_off`) on
// its way to the caller.
template <typename Body> inline auto exchange_on(nb::handle link, Body &&body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        nb::python_error e = to_python_error();
        close_broken_off(link, e);
        throw std::move(e);
    }
}

// The modes of a session's sql_mode that change how a statement reads.
struct SessionModes {
    bool no_backslash_escapes = false;
    bool ansi_quotes = false;
    bool mssql = false;
};

// The session's modes, asked of the server: its sql_mode lists each mode by
// name (a mode that stands for several, as ANSI or MSSQL, with its parts).
inline SessionModes session_modes(nb::handle link) {
    nb::object cursor = call_method(link, KIT_NAME("cursor"));
    nb::object row;
    try {
        call_method(cursor, KIT_NAME("execute"), KIT_NAME("SELECT @@SESSION.sql_mode"));
        row = call_method(cursor, KIT_NAME("fetchone"));
    } catch (...) {
        nb::python_error e = to_python_error();
        close_broken_off(link, e);
        catching([&] { call_method(cursor, KIT_NAME("close")); }, [](nb::python_error &) {});
        throw std::move(e);
    }
    call_method(cursor, KIT_NAME("close"));
    nb::object mode;
    if (PyDict_Check(row.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (PyDict_Next(row.ptr(), &pos, &key, &value))
            mode = nb::borrow(value);
    } else if (PyTuple_Check(row.ptr()) || PyList_Check(row.ptr())) {
        if (PySequence_Fast_GET_SIZE(row.ptr()) > 0)
            mode = nb::borrow(PySequence_Fast_GET_ITEM(row.ptr(), 0));
    }
    SessionModes modes;
    if (!mode.is_valid() || !PyUnicode_Check(mode.ptr()))
        return modes;
    nb::object words = owned(PyUnicode_Split(mode.ptr(), KIT_NAME(",").ptr(), -1));
    auto holds = [&](nb::handle name) { return check(PySequence_Contains(words.ptr(), name.ptr())) != 0; };
    modes.no_backslash_escapes = holds(KIT_NAME("NO_BACKSLASH_ESCAPES"));
    modes.ansi_quotes = holds(KIT_NAME("ANSI_QUOTES"));
    modes.mssql = holds(KIT_NAME("MSSQL"));
    return modes;
}

// The status flags of the server's last reply on a MySQL link; -1 without a
// link, or for a link that keeps none.
inline long status_flags(nb::handle link) {
    if (!link.is_valid() || link.is_none())
        return -1;
    nb::object status = optional_attr(link, KIT_NAME("server_status"));
    if (!status.is_valid() || !PyLong_CheckExact(status.ptr()))
        return -1;
    const long flags = PyLong_AsLong(status.ptr());
    if (flags == -1 && PyErr_Occurred())
        throw nb::python_error();
    return flags < 0 ? -1 : flags;
}

// Whether `text` holds a backslash: the two modes change only how a
// backslash reads, so a text without one reads alike in all sessions.
inline bool holds_backslash(PyObject *text) {
    const Py_ssize_t at = PyUnicode_FindChar(text, '\\', 0, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2)
        throw nb::python_error();
    return at >= 0;
}

// How the session behind a MySQL link reads `text` now. Its sql_mode
// changes only how a backslash inside quotes reads (NO_BACKSLASH_ESCAPES,
// and ANSI_QUOTES for a "…" text), so a text without a backslash reads alike
// in every session; for one with a backslash the session is asked. The
// status flags of the server's replies are no answer: MariaDB leaves
// NO_BACKSLASH_ESCAPES (and ANSI_QUOTES) in them as a stored routine, a
// trigger, a compound statement or SET STATEMENT set it, after the mode was
// restored, and keeps them so until the next SET of the mode; any statement
// may call a stored function. MariaDB's MSSQL mode, where […] quotes a name,
// is asked for when a "[…]" of `text` holds what reads otherwise. On a link
// that accepts several statements in one text, what follows the first is
// read as sure only up to a backslash, and only after statements that keep
// the session's modes. Without a link, or with a link that keeps no status
// (not opened), the server's defaults.
inline Reading mysql_reading(nb::handle link, PyObject *text) {
    Reading reading;
    if (status_flags(link) < 0)
        return reading;
    nb::object client = optional_attr(link, KIT_NAME("client_flag"));
    if (client.is_valid() && PyLong_CheckExact(client.ptr())) {
        const long accepted = PyLong_AsLong(client.ptr());
        if (accepted == -1 && PyErr_Occurred())
            throw nb::python_error();
        reading.several_statements = (accepted & CLIENT_MULTI_STATEMENTS) != 0;
    }
    const bool mariadb = is_mariadb(link);
    auto none = [](Py_ssize_t, Py_ssize_t end, bool) { return end; };
    if (holds_backslash(text)) {
        const SessionModes modes = session_modes(link);
        reading.backslash_escapes = !modes.no_backslash_escapes;
        reading.ansi_quotes = modes.ansi_quotes;
        if (mariadb && modes.mssql && (scan_placeholders(text, reading, 0, none) & SCAN_BRACKETS_READ_OTHERWISE))
            reading.brackets = true;
        return reading;
    }
    if (mariadb && (scan_placeholders(text, reading, 0, none) & SCAN_BRACKETS_READ_OTHERWISE) &&
        session_modes(link).mssql) {
        reading.brackets = true;
        reading.ansi_quotes = true;  // part of MSSQL
    }
    return reading;
}

// Walks a MySQL statement as its session reads it: `walk(reading)` makes a
// whole walk from the start (`scan_placeholders` and what the caller does
// with each placeholder, started afresh) and gives what it met. The first
// walk is provisional, by the defaults, which every session shares up to
// the first backslash inside quotes that the modes read otherwise, with a
// placeholder after it, the first "[…]" that reads otherwise as a name,
// and, on a text of several statements, up to a placeholder after one that
// may change the session; only a walk that stops there is made again by the
// reading `session()` gives. So the link is not looked at, nor the server
// asked, for the many statements without such a place.
template <typename Session, typename Walk>
inline void walk_as_read(Session &&session, Walk &&walk) {
    Reading provisional;
    provisional.provisional = true;
    if (walk(provisional) & SCAN_STOPPED)
        walk(session());
}

// ---------------------------------------------------------------------------
// Text values written into MySQL statements
// ---------------------------------------------------------------------------

namespace detail {

// What writing a text's characters as '…' takes: its quotes, counted, and
// whether it holds what no '…' writes alike under every sql_mode (`hex`): a
// backslash, except one before "%" or "_", which both readings keep as it
// stands, or a NUL.
struct TextNeeds {
    Py_ssize_t quotes = 0;
    bool hex = false;
};

template <typename Char> inline TextNeeds text_needs(const Char *s, Py_ssize_t n) {
    TextNeeds needs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = s[i];
        if (c == '\'') {
            ++needs.quotes;
        } else if (c == 0 || (c == '\\' && !(i + 1 < n && (s[i + 1] == '%' || s[i + 1] == '_')))) {
            needs.hex = true;
            break;
        }
    }
    return needs;
}

// Whether Python's codec `encoding` writes the bytes 0x00, 0x27 and 0x5C
// only for NUL, "'" and "\": UTF-8 and the Latin ones PyMySQL names.
inline bool plain_ascii_bytes(nb::handle encoding) {
    if (!encoding.is_valid() || !PyUnicode_Check(encoding.ptr()))
        return false;
    for (const char *name : {"utf8", "utf-8", "utf_8", "cp1252", "latin1", "latin-1", "ascii"})
        if (PyUnicode_CompareWithASCIIString(encoding.ptr(), name) == 0)
            return true;
    return false;
}

// How many bytes `byte` stands in the `n` bytes at `data`.
inline Py_ssize_t count_byte(const char *data, Py_ssize_t n, char byte) {
    Py_ssize_t count = 0;
    for (const char *at = data, *end = data + n; (at = (const char *) std::memchr(at, byte, (size_t) (end - at)));
         ++at)
        ++count;
    return count;
}

} // namespace detail

// The bytes PyMySQL sends for `text` on a MySQL link: its characters in the
// link's encoding (bytes, exactly).
inline nb::object mysql_encoded(nb::handle link, PyObject *text) {
    nb::object encoding = optional_attr(link, KIT_NAME("encoding"));
    if (!encoding.is_valid() || !PyUnicode_Check(encoding.ptr()))
        encoding = nb::str("utf8");
    const char *name = PyUnicode_AsUTF8(encoding.ptr());
    if (!name)
        throw nb::python_error();
    return owned(PyUnicode_AsEncodedString(text, name, "strict"));
}

// A text value as a MySQL literal that every session reads as the same
// text, whatever its sql_mode: which mode the server reads a statement by is
// not known without asking (`mysql_reading`), so no value may depend on it.
// - '…' with each "'" doubled, when the text holds no backslash (but one
//   before "%" or "_", which every mode keeps as it stands) and no NUL, and,
//   beyond ASCII, when its bytes in the link's encoding hold no 0x5C (nor a
//   0x27 that is no quote): Python's Shift-JIS writes U+00A5 as 0x5C, which
//   the server reads as a backslash, and multibyte characters of Big5, GBK
//   or CP932 may end in 0x5C. Line breaks and the other characters stand as
//   they are. A plain text (no quote, no backslash, no NUL) is written as
//   PyMySQL writes it.
// - Otherwise the hex literal of its bytes in the link's encoding, after the
//   introducer of the link's character set (`_utf8mb4 X'…'`), so that it is
//   text of that set with its default collation; `introduce` false leaves
//   the introducer out, for a place that takes a bare hex literal only (an
//   XA transaction's identifier).
inline nb::str mysql_text_literal(nb::handle link, PyObject *text, bool introduce = true) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    detail::TextNeeds needs = detail::with_code_units(
        text, [](const auto *units, Py_ssize_t size) { return detail::text_needs(units, size); });
    nb::object bytes;
    if (!needs.hex && !PyUnicode_IS_ASCII(text) &&
        !detail::plain_ascii_bytes(optional_attr(link, KIT_NAME("encoding")))) {
        bytes = mysql_encoded(link, text);
        const char *data = PyBytes_AS_STRING(bytes.ptr());
        const Py_ssize_t size = PyBytes_GET_SIZE(bytes.ptr());
        needs.hex = std::memchr(data, '\\', (size_t) size) || std::memchr(data, 0, (size_t) size) ||
                    detail::count_byte(data, size, '\'') != needs.quotes;
    }
    if (needs.hex) {
        if (!bytes.is_valid())
            bytes = mysql_encoded(link, text);
        std::string literal;
        if (introduce) {
            // PyMySQL's name of the set, which it sent in SET NAMES: the
            // server takes it alike after "_".
            nb::object charset = optional_attr(link, KIT_NAME("charset"));
            const char *name = charset.is_valid() && PyUnicode_Check(charset.ptr())
                                   ? PyUnicode_AsUTF8(charset.ptr())
                                   : nullptr;
            if (!name)
                PyErr_Clear();
            static const char name_chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
            if (!name || !*name || std::strspn(name, name_chars) != std::strlen(name)) {
                PyErr_SetString(PyExc_ValueError, "the link names no character set to write a text value in");
                throw nb::python_error();
            }
            literal.append("_").append(name).append(" ");
        }
        static const char digits[] = "0123456789abcdef";
        const unsigned char *data = (const unsigned char *) PyBytes_AS_STRING(bytes.ptr());
        const Py_ssize_t size = PyBytes_GET_SIZE(bytes.ptr());
        literal.reserve(literal.size() + 3 + 2 * (size_t) size);
        literal.append("X'");
        for (Py_ssize_t i = 0; i < size; ++i) {
            literal.push_back(digits[data[i] >> 4]);
            literal.push_back(digits[data[i] & 15]);
        }
        literal.push_back('\'');
        return nb::borrow<nb::str>(owned(PyUnicode_FromStringAndSize(literal.data(), (Py_ssize_t) literal.size())));
    }
    PyObject *out = PyUnicode_New(n + needs.quotes + 2, PyUnicode_MAX_CHAR_VALUE(text));
    if (!out)
        throw nb::python_error();
    nb::str literal = nb::steal<nb::str>(out);
    const int kind = PyUnicode_KIND(out);
    void *data = PyUnicode_DATA(out);
    PyUnicode_WRITE(kind, data, 0, '\'');
    if (!needs.quotes) {
        if (n && PyUnicode_CopyCharacters(out, 1, text, 0, n) < 0)
            throw nb::python_error();
    } else {
        const int from_kind = PyUnicode_KIND(text);
        const void *from = PyUnicode_DATA(text);
        Py_ssize_t w = 1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(from_kind, from, i);
            PyUnicode_WRITE(kind, data, w++, c);
            if (c == '\'')
                PyUnicode_WRITE(kind, data, w++, '\'');
        }
    }
    PyUnicode_WRITE(kind, data, n + needs.quotes + 1, '\'');
    return literal;
}

// A new text made of a statement's runs, copied as they are (or with each
// "%" doubled, for a text the client formats), and replacements between
// them. The edits are noted first and the text is written once, at its
// final size: linear in the statement's length.
class Rewriter {
public:
    Rewriter(PyObject *source, bool double_percent) : source_(source), percent_(double_percent) {}

    // Puts the text `with` in place of what stands from `begin` to `end`;
    // edits come in the order of the statement and do not overlap.
    void replace(Py_ssize_t begin, Py_ssize_t end, nb::handle with) {
        if (!PyUnicode_Check(with.ptr()))
            raise_type(with);
        edits_.push_back(Edit{begin, end, nb::borrow(with)});
    }

    // The new text: exactly a str.
    nb::str finish() {
        const TextView src(source_);
        Py_ssize_t size = 0, percents = 0;
        Py_UCS4 top = 0;
        const bool ascii = PyUnicode_IS_ASCII(source_);
        const bool percent = percent_ && next_percent(0, src.size()) >= 0;
        if (ascii)
            top = 127;
        auto measure = [&](Py_ssize_t from, Py_ssize_t to) {
            size += to - from;
            if (!ascii)
                for (Py_ssize_t i = from; i < to; ++i)
                    top = std::max(top, src[i]);
            if (percent)
                for (Py_ssize_t i = from; (i = next_percent(i, to)) >= 0; ++i)
                    ++percents;
        };
        Py_ssize_t at = 0;
        for (const Edit &e : edits_) {
            measure(at, e.begin);
            size += PyUnicode_GET_LENGTH(e.with.ptr());
            top = std::max(top, (Py_UCS4) PyUnicode_MAX_CHAR_VALUE(e.with.ptr()));
            at = e.end;
        }
        measure(at, src.size());
        if (edits_.empty() && percents == 0 && PyUnicode_CheckExact(source_))
            return nb::borrow<nb::str>(source_);

        PyObject *out = PyUnicode_New(size + percents, top);
        if (!out)
            throw nb::python_error();
        nb::str result = nb::steal<nb::str>(out);
        const int kind = PyUnicode_KIND(out);
        void *data = PyUnicode_DATA(out);
        Py_ssize_t w = 0;
        auto put = [&](PyObject *from, Py_ssize_t begin, Py_ssize_t end) {
            if (end <= begin)
                return;
            if (PyUnicode_KIND(from) == kind)
                std::memcpy((char *) data + w * kind, (const char *) PyUnicode_DATA(from) + begin * kind,
                            (size_t) (end - begin) * kind);
            else if (PyUnicode_CopyCharacters(out, w, from, begin, end - begin) < 0)
                throw nb::python_error();
            w += end - begin;
        };
        auto run = [&](Py_ssize_t from, Py_ssize_t to) {
            if (!percents) {
                put(source_, from, to);
                return;
            }
            Py_ssize_t start = from;
            for (Py_ssize_t i = from; (i = next_percent(i, to)) >= 0; ++i) {
                put(source_, start, i + 1);
                PyUnicode_WRITE(kind, data, w++, '%');
                start = i + 1;
            }
            put(source_, start, to);
        };
        at = 0;
        for (const Edit &e : edits_) {
            run(at, e.begin);
            put(e.with.ptr(), 0, PyUnicode_GET_LENGTH(e.with.ptr()));
            at = e.end;
        }
        run(at, src.size());
        return result;
    }

private:
    // The position of the first "%" from `from` up to `to`, or -1.
    Py_ssize_t next_percent(Py_ssize_t from, Py_ssize_t to) const {
        if (from >= to)
            return -1;
        const Py_ssize_t found = PyUnicode_FindChar(source_, '%', from, to, 1);
        if (found == -2)
            throw nb::python_error();
        return found;
    }

    struct Edit {
        Py_ssize_t begin, end;
        nb::object with;
    };

    [[noreturn]] static void raise_type(nb::handle with) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(with.ptr())->tp_name);
        throw nb::python_error();
    }

    PyObject *source_;
    bool percent_;
    std::vector<Edit> edits_;
};

// The name a key of a mapping of values goes by, exactly a str: a text key
// itself, any other key its str (the key 5 is ":5").
inline nb::object key_name(nb::handle key) {
    nb::object text = nb::steal(PyUnicode_Check(key.ptr()) ? PyUnicode_FromObject(key.ptr())
                                                            : PyObject_Str(key.ptr()));
    if (text.is_valid() && !PyUnicode_CheckExact(text.ptr()))
        text = nb::steal(PyUnicode_FromObject(text.ptr()));
    if (!text.is_valid())
        throw nb::python_error();
    return text;
}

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
            nb::object name = key_name(PyList_GET_ITEM(keys.ptr(), i));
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

    nb::dict names_;       // name -> index of its first key
    bool dotted_ = false;  // some name holds "."
};

// ---------------------------------------------------------------------------
// Statements that end the open transaction, or may, by their words
// ---------------------------------------------------------------------------

namespace detail {

// The position of the next word of a statement from `i`: past white space
// and comments. On MySQL the marks of an executable comment ("/*!" or "/*M!"
// and the version digits, and its "*/") read as blanks, since the server
// runs the code inside; `executable` says whether `i` is inside one.
inline Py_ssize_t next_word(const TextView &t, Py_ssize_t i, bool mysql, bool &executable) {
    const Py_ssize_t n = t.size();
    for (;;) {
        while (i < n && Py_UNICODE_ISSPACE(t[i]))
            ++i;
        const Py_UCS4 c = t[i];
        if ((mysql && c == '#') ||
            (c == '-' && t[i + 1] == '-' && (!mysql || i + 2 >= n || t[i + 2] <= ' ' || Py_UNICODE_ISSPACE(t[i + 2])))) {
            while (i < n && t[i] != '\n')
                ++i;
        } else if (c == '/' && t[i + 1] == '*') {
            if (mysql && (t[i + 2] == '!' || (t[i + 2] == 'M' && t[i + 3] == '!'))) {
                i += t[i + 2] == '!' ? 3 : 4;
                while (t[i] >= '0' && t[i] <= '9')
                    ++i;
                executable = true;
                continue;
            }
            i += 2;
            while (i < n && !(t[i] == '*' && t[i + 1] == '/'))
                ++i;
            i = i < n ? i + 2 : n;
        } else if (mysql && executable && c == '*' && t[i + 1] == '/') {
            executable = false;
            i += 2;
        } else {
            return i;
        }
    }
}

// Whether the whole word at `i` is `word` (lower-case ASCII) in any letter
// case; if so `i` moves past it.
inline bool take_word(const TextView &t, Py_ssize_t &i, const char *word) {
    Py_ssize_t j = 0;
    for (; word[j]; ++j) {
        Py_UCS4 c = t[i + j];
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        if (c != (Py_UCS4) word[j])
            return false;
    }
    if (i + j < t.size() && is_name_char(t[i + j]))
        return false;
    i += j;
    return true;
}

} // namespace detail

// How a statement may end the open transaction, told by its words.
enum class Ending {
    // It keeps the transaction (as far as its words tell).
    none,
    // It runs other statements, which may end the transaction without the
    // words or the reply's flags showing it (MySQL): CALL, EXECUTE (and
    // EXECUTE IMMEDIATE), a compound statement (BEGIN NOT ATOMIC, IF, CASE,
    // LOOP, REPEAT, WHILE, FOR, and DECLARE of sql_mode ORACLE's blocks),
    // SET STATEMENT … FOR.
    unseen,
    // It commits the transaction implicitly, whatever the reply's flags show
    // (MySQL): LOCK TABLES, after which a session with autocommit off is
    // inside a new transaction at once.
    implicit,
    // It ends the transaction by its own words: BEGIN [WORK], START
    // TRANSACTION, COMMIT and ROLLBACK in all their forms (AND CHAIN, …),
    // and SQLite's END; not ROLLBACK [WORK] TO (a savepoint), nor MariaDB's
    // compound BEGIN NOT ATOMIC … END.
    control,
};

namespace detail {

// `statement_ending` for a str, reading its words.
[[gnu::noinline]] inline Ending ending_by_words(PyObject *text, Py_ssize_t i, Dialect dialect, bool executable) {
    const TextView t(text);
    const bool mysql = dialect == Dialect::mysql;
    i = detail::next_word(t, i, mysql, executable);
    auto unseen_if = [&](bool runs_others) { return mysql && runs_others ? Ending::unseen : Ending::none; };
    switch (t[i] | 0x20) {  // the first letter in lower case: most statements stop here
        case 'b':
            if (!detail::take_word(t, i, "begin"))
                return Ending::none;
            i = detail::next_word(t, i, mysql, executable);
            if (mysql && detail::take_word(t, i, "not"))
                return Ending::unseen;
            return Ending::control;
        case 'c':
            if (detail::take_word(t, i, "commit"))
                return Ending::control;
            return unseen_if(detail::take_word(t, i, "call") || detail::take_word(t, i, "case"));
        case 'd':
            return unseen_if(detail::take_word(t, i, "declare"));
        case 'e':
            if (!mysql)
                return detail::take_word(t, i, "end") ? Ending::control : Ending::none;
            return unseen_if(detail::take_word(t, i, "execute"));
        case 'f':
            return unseen_if(detail::take_word(t, i, "for"));
        case 'i':
            return unseen_if(detail::take_word(t, i, "if"));
        case 'l':
            if (!mysql)
                return Ending::none;
            if (detail::take_word(t, i, "lock")) {
                i = detail::next_word(t, i, mysql, executable);
                return detail::take_word(t, i, "tables") || detail::take_word(t, i, "table") ? Ending::implicit
                                                                                              : Ending::none;
            }
            return unseen_if(detail::take_word(t, i, "loop"));
        case 's':
            if (detail::take_word(t, i, "start")) {
                i = detail::next_word(t, i, mysql, executable);
                return detail::take_word(t, i, "transaction") ? Ending::control : Ending::none;
            }
            if (mysql && detail::take_word(t, i, "set")) {
                i = detail::next_word(t, i, mysql, executable);
                return unseen_if(detail::take_word(t, i, "statement"));
            }
            return Ending::none;
        case 'r':
            if (detail::take_word(t, i, "rollback")) {
                i = detail::next_word(t, i, mysql, executable);
                if (detail::take_word(t, i, mysql ? "work" : "transaction"))
                    i = detail::next_word(t, i, mysql, executable);
                return detail::take_word(t, i, "to") ? Ending::none : Ending::control;
            }
            return unseen_if(detail::take_word(t, i, "repeat"));
        case 'w':
            return unseen_if(detail::take_word(t, i, "while"));
        default:
            return Ending::none;
    }
}

// Whether a statement whose first two characters are `c0` and `c1` (in
// lower case) may be any but `Ending::none`: most statements begin right
// away with a word whose first two letters none of those words has
// ("SHOW", "UPDATE", "ALTER"), answered without reading on. Anything but an
// ASCII letter first (a blank, a comment) is read on.
inline bool may_end(Py_UCS4 c0, Py_UCS4 c1, Dialect dialect) {
    if (!(c0 >= 'a' && c0 <= 'z'))
        return true;
    if (dialect == Dialect::sqlite) {
        switch (c0) {
            case 'c':
            case 'r':
                return c1 == 'o';
            case 'e':
                return c1 == 'n';
            case 'b':
                return c1 == 'e';
            case 's':
                return c1 == 't';
            default:
                return false;
        }
    }
    switch (c0) {
        case 'b':
        case 'd':
            return c1 == 'e';
        case 'c':
            return c1 == 'o' || c1 == 'a';
        case 'e':
            return c1 == 'x';
        case 'f':
        case 'l':
            return c1 == 'o';
        case 'i':
            return c1 == 'f';
        case 'r':
            return c1 == 'o' || c1 == 'e';
        case 's':
            return c1 == 't' || c1 == 'e';
        case 'w':
            return c1 == 'h';
        default:
            return false;
    }
}

} // namespace detail

// How the statement that starts at `i` of `text` may end the open
// transaction, by its own words (`Ending`); SQLite's statements only ever
// end it by their words (`Ending::control`). `executable`: `i` stands inside
// an executable comment.
inline Ending statement_ending(PyObject *text, Py_ssize_t i, Dialect dialect, bool executable = false) {
    if (!PyUnicode_Check(text))
        return Ending::none;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_UCS4 c0, c1;
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *data = PyUnicode_1BYTE_DATA(text);
        c0 = i < n ? data[i] : 0;
        c1 = i + 1 < n ? data[i + 1] : 0;
    } else {
        const TextView t(text);
        c0 = t[i];
        c1 = t[i + 1];
    }
    if (!detail::may_end(c0 | 0x20, c1 | 0x20, dialect))
        return Ending::none;
    return detail::ending_by_words(text, i, dialect, executable);
}

// Whether the statement that starts at `i` of `text` ends the open
// transaction by its own words (`Ending::control`).
inline bool statement_ends_transaction(PyObject *text, Py_ssize_t i, Dialect dialect, bool executable = false) {
    return statement_ending(text, i, dialect, executable) == Ending::control;
}

// Whether a MySQL link accepts several statements in one text (it was
// opened with CLIENT.MULTI_STATEMENTS).
inline bool accepts_several_statements(nb::handle link) {
    nb::object client = optional_attr(link, KIT_NAME("client_flag"));
    if (!client.is_valid() || !PyLong_CheckExact(client.ptr()))
        return false;
    const long accepted = PyLong_AsLong(client.ptr());
    if (accepted == -1 && PyErr_Occurred())
        throw nb::python_error();
    return (accepted & CLIENT_MULTI_STATEMENTS) != 0;
}

// How a text sent on a MySQL link may end the open transaction: the most
// telling `Ending` of its statements, the first and, on a link that accepts
// several, each one after a ";" that stands outside quoted text and
// comments as the link's session reads them. Only a text that holds a ";"
// is walked past its first words.
inline Ending mysql_ending(nb::handle link, PyObject *text) {
    if (!PyUnicode_Check(text))
        return Ending::none;
    Ending most = statement_ending(text, 0, Dialect::mysql);
    if (most == Ending::control)
        return most;
    const Py_ssize_t semicolon = PyUnicode_FindChar(text, ';', 0, PyUnicode_GET_LENGTH(text), 1);
    if (semicolon == -2)
        throw nb::python_error();
    if (semicolon < 0 || !accepts_several_statements(link))
        return most;
    Reading reading = mysql_reading(link, text);
    reading.several_statements = false;  // every ";" is reported, none is unsure
    scan_placeholders(text, reading, ';', [&](Py_ssize_t, Py_ssize_t end, bool executable) {
        if (most != Ending::control)
            most = std::max(most, statement_ending(text, end, Dialect::mysql, executable));
        return end;
    });
    return most;
}

} // namespace kit
