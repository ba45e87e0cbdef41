// Torvelo.database.query.ferlund: `BaseQuery`, the chainable query object.
//
// A driver hands out one query per `table`, `name` or `newQuery` call. Each
// chain method records one option in the query's option mapping `_options`
// (always through the ignore-case operations of `Arr`, so "Table" and
// "table" name one option and "union.type" is a path) and returns the query;
// `select` hands the query to its driver, whose builder renders the options.
// Where one operation uses another (`table` calls `alias`, `alias` calls
// `getTable`, ...) it looks it up on the object, so overrides run.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *MODULE = "Torvelo.database.query.ferlund";

// What the module imported at load: `Raw`, `Arr`, `Utils`, `Str`.
kit::Namespace imported;

// Each call looks the class up in `imported` and keeps no copy here. `imported` is bound near the
// end of NB_MODULE, so none of these helpers may run before that.
nb::object Raw() { return imported[KIT_NAME("Raw")]; }
nb::object Arr() { return imported[KIT_NAME("Arr")]; }

// ---------------------------------------------------------------------------
// Neighbours: `Arr`, `Str`, `Utils` and `Raw`, called through their classes
// ---------------------------------------------------------------------------

bool str_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("empty"))(value));
}

bool utils_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Utils")], KIT_NAME("empty"))(value));
}

nb::object get_ic(nb::handle arr, nb::handle key, nb::handle fallback) {
    return nb::getattr(Arr(), KIT_NAME("getIgnoreCase"))(arr, key, fallback);
}

// The result of the call is dropped: callers such as `set_option` and `step` rely on `arr` itself
// being changed in place.
void set_ic(nb::handle arr, nb::handle key, nb::handle value) {
    nb::getattr(Arr(), KIT_NAME("setIgnoreCase"))(arr, key, value);
}

void append_ic(nb::handle arr, nb::handle value) {
    nb::getattr(Arr(), KIT_NAME("appendIgnoreCase"))(arr, value);
}

// Wraps an expression that has no bound values. `order_raw` has some to pass on, so it builds its
// `Raw` directly.
nb::object make_raw(nb::handle value) { return Raw()("value"_a = value); }

bool is_raw(nb::handle value) { return kit::is_instance(value, Raw()); }

// ---------------------------------------------------------------------------
// Small shared pieces
// ---------------------------------------------------------------------------

bool is_sequence(nb::handle value) {
    // Subclasses count too, but a frozenset, a generator or a mapping does not, and neither does a
    // text, although Python can iterate over it. Callers therefore give text and mappings branches
    // of their own.
    PyObject *v = value.ptr();
    return PyList_Check(v) || PyTuple_Check(v) || PySet_Check(v);
}

// This is the query's own mapping and not a copy, so whatever is written through the result
// changes the query.
nb::object options(nb::handle self) { return nb::getattr(self, KIT_NAME("_options")); }

// The stored option `key`, or `fallback` when there is none.
nb::object option_or(nb::handle self, nb::handle key, nb::handle fallback) {
    return get_ic(options(self), key, fallback);
}

void set_option(nb::handle self, nb::handle key, nb::handle value) {
    set_ic(options(self), key, value);
}

// Takes a new reference to the same object, so a chained call keeps working on one query and never
// on a clone.
nb::object chain(nb::handle self) { return nb::borrow(self); }

nb::str text_form(nb::handle value) { return nb::str(value); }

// `value.strip()`: natively for text, through the interpreter otherwise (so
// a value without `strip` raises the interpreter's attribute error).
nb::object trim(nb::handle value) {
    // The check also accepts subclasses of str, so a `strip` they override is passed over in
    // favour of the native one.
    if (PyUnicode_Check(value.ptr()))
        return kit::strip(value);
    return value.attr("strip")();
}

bool contains(nb::handle text, const char *piece) {
    // The call gives 1, 0 or -1. At -1 a Python error is already set and has to be thrown on, or
    // it would be read as "found".
    int r = PyUnicode_Contains(text.ptr(), nb::str(piece).ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

nb::list split(nb::handle text, const char *separator) {
    // A null separator splits on runs of whitespace and drops empty pieces, so "a  b" gives two
    // words. A given separator keeps them, so "a,,b" split on "," gives "a", "" and "b". `release`
    // hands the reference over to `sep`, which is why it is dropped by hand below, before the
    // error check, so that a failed split does not leak it.
    PyObject *sep = separator ? nb::str(separator).release().ptr() : nullptr;
    PyObject *r = PyUnicode_Split(text.ptr(), sep, -1);
    Py_XDECREF(sep);
    if (!r)
        throw nb::python_error();
    return nb::steal<nb::list>(r);
}

nb::object last_item(nb::handle sequence) {
    // Index -1 goes through the object's own item lookup, so an empty list raises IndexError.
    // `get_table` tests for empty first.
    nb::int_ index(-1);
    PyObject *r = PyObject_GetItem(sequence.ptr(), index.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Converting to text first lets a value that is not a text through: None becomes "NONE" and does
// not raise.
nb::str upper(nb::handle value) { return nb::str(text_form(value).attr("upper")()); }

// ---------------------------------------------------------------------------
// Construction, options, select and the data operations
// ---------------------------------------------------------------------------

void init(nb::handle self, nb::handle driver) {
    // The driver has to be stored first, because the prefix below is read from the driver found on
    // the object, which a subclass may supply in its own way.
    nb::setattr(self, KIT_NAME("driver"), driver);
    nb::setattr(self, KIT_NAME("_options"), nb::dict());
    nb::setattr(self, KIT_NAME("_pk"), nb::none());
    nb::setattr(self, KIT_NAME("_autoinc"), nb::none());
    // The prefix is read once, here. A later change to the driver's configuration does not reach
    // queries that already exist; without a configured prefix the driver is asked to answer with
    // the empty text.
    nb::object prefix = nb::getattr(self, KIT_NAME("driver")).attr("getConfig")("prefix", "");
    nb::setattr(self, KIT_NAME("_prefix"), prefix);
}

nb::object get_options(nb::handle self, nb::handle name, nb::handle fallback) {
    kit::arg_str(name, "name");
    // Without a name the caller gets the live mapping, so changing the result changes the query.
    // `fallback` plays no part in this case.
    if (str_empty(name))
        return options(self);
    return get_ic(options(self), name, fallback);
}

nb::object select_query(nb::handle self, nb::handle) {
    kit::diag(MODULE, "select", "查找记录");
    nb::getattr(self, KIT_NAME("driver")).attr("select")("query"_a = self);
    return nb::none();
}

// The data operations of the interface: this class gives them no behaviour.
nb::object nothing1(nb::handle, nb::handle) { return nb::none(); }
nb::object nothing2(nb::handle, nb::handle, nb::handle) { return nb::none(); }

nb::object value(nb::handle, nb::handle field, nb::handle) {
    kit::arg_str(field, "field");
    return nb::none();
}

nb::object column(nb::handle, nb::handle, nb::handle key) {
    kit::arg_str(key, "key");
    return kit::result_list(nb::none());
}

nb::object insert_get_id(nb::handle self, nb::handle data) {
    // Both arguments go by keyword, so a subclass that overrides `insert` has to keep the
    // parameter names `data` and `getLastInsID`. The result is whatever that `insert` returns.
    return self.attr("insert")("data"_a = data, "getLastInsID"_a = nb::borrow(Py_True));
}

nb::object update(nb::handle, nb::handle data) {
    kit::arg_dict(data, "data");
    return nb::none();
}

nb::object get_driver(nb::handle self) { return nb::getattr(self, KIT_NAME("driver")); }

nb::object new_query(nb::handle self) {
    // The new query shares this one's driver but starts with empty options. Its class is the one
    // the driver names, which need not be the class of `self`.
    nb::object driver = nb::getattr(self, KIT_NAME("driver"));
    nb::object cls = driver.attr("getQueryClass")();
    return cls("driver"_a = driver);
}

// ---------------------------------------------------------------------------
// Table sources: `table`, `name`, `alias`, `getTable`
// ---------------------------------------------------------------------------

nb::object prefix(nb::handle self) { return nb::getattr(self, KIT_NAME("_prefix")); }

// `table` and `name` differ only in the option they fill, in whether a text
// holding ")" is a sub-query, and in whether an alias is keyed by the prefixed
// name.
struct Source {
    // A handle owns nothing, so the name it points to must outlive the call. `table` and `name`
    // each pass an interned name and build the struct just for one call to `add_sources`.
    nb::handle option;
    bool sub_queries;
    bool prefixed;
};

void record_alias(nb::handle self, const Source &source, nb::handle name, nb::handle alias) {
    // The key has to equal what `getTable` answers for the same source. With the prefix "tp_",
    // name("user u") records {"tp_user": "u"}, because names are stored bare and prefixed on
    // reading, while table("user u") records {"user": "u"}.
    nb::dict entry;
    entry[source.prefixed ? nb::object(kit::concat(text_form(prefix(self)), text_form(name)))
                          : nb::borrow(name)] = alias;
    self.attr("alias")(entry);
}

// One item of a list argument: a text is trimmed, skipped when blank and split
// into a name and its alias when it holds a space.
void add_item(nb::handle self, const Source &source, nb::handle list, nb::handle item) {
    // An item that is not a text, such as a raw expression, skips all the steps below and is added
    // as it is.
    nb::object entry = nb::borrow(item);
    if (PyUnicode_Check(item.ptr())) {
        entry = kit::strip(item);
        if (PyUnicode_GET_LENGTH(entry.ptr()) == 0)
            return;
        // Only a space triggers the split, but the split itself is on any whitespace. "user  u"
        // gives the name "user" and the alias "u"; "user as u" gives three words and raises
        // ValueError; "user\tu" holds no space and stays one name.
        if (contains(entry, " ")) {
            nb::list words = split(entry, nullptr);
            if (words.size() != 2)
                kit::raise(PyExc_ValueError, "too many values to unpack (expected %zd)",
                           (Py_ssize_t) 2);
            record_alias(self, source, words[0], words[1]);
            // From here on only the bare name counts, so the list holds no aliases; those live in
            // the "alias" option alone.
            entry = words[0];
        }
    }
    append_ic(list, entry);
}

nb::object add_sources(nb::handle self, nb::handle value, const Source &source) {
    // Starts from what earlier calls stored, so table("a").table("b") ends with both. When nothing
    // was stored the list is new, and only the write at the end attaches it to the query.
    nb::object list = option_or(self, source.option, nb::list());
    nb::object items = nb::borrow(value);
    if (PyUnicode_Check(value.ptr())) {
        nb::str text = kit::strip(value);
        // A sub-query must not be cut at its commas: "(SELECT a,b FROM t)" is kept whole as one
        // raw expression. It is appended directly, without the ignore-case step used for names,
        // and `items` becomes None so that neither loop below runs.
        if (source.sub_queries && contains(text, ")")) {
            list.attr("append")(make_raw(text));
            items = nb::none();
        } else {
            // Blank pieces, as in "a,,b", are still in the list here; `add_item` leaves them out.
            items = split(text, ",");
        }
    }
    if (is_sequence(items)) {
        for (nb::handle item : items)
            add_item(self, source, list, item);
    } else if (PyDict_Check(items.ptr())) {
        // The key is the table and the value its alias, so {"user": "u"} does the same as the text
        // "user u". Unlike a text item, a key holding a space is not split.
        for (nb::handle pair : items.attr("items")()) {
            nb::object key = trim(pair[0]), alias = trim(pair[1]);
            record_alias(self, source, key, alias);
            append_ic(list, key);
        }
    }
    // This also runs when nothing was added, so a call with None or an unsupported type still
    // leaves a list in the option.
    set_option(self, source.option, list);
    return chain(self);
}

nb::object table(nb::handle self, nb::handle table) {
    return add_sources(self, table, Source{KIT_NAME("table"), true, false});
}

nb::object name(nb::handle self, nb::handle name) {
    return add_sources(self, name, Source{KIT_NAME("name"), false, true});
}

nb::object alias(nb::handle self, nb::handle alias) {
    nb::object entries = nb::borrow(alias);
    // A bare alias belongs to the table that is current now, so `table` or `name` has to come
    // earlier in the chain. With the prefix "tp_", name("user").alias("u") gives {"tp_user": "u"};
    // with no table chosen, the key is the empty text.
    if (!PyDict_Check(alias.ptr())) {
        nb::dict entry;
        entry[self.attr("getTable")()] = alias;
        entries = entry;
    }
    nb::getattr(Arr(), KIT_NAME("updateIgnoreCase"))(options(self), KIT_NAME("alias"), entries);
    return chain(self);
}

// The full name of `name`, else the current table: the last "table" entry
// as stored, else the prefixed last "name" entry, else the empty text.
nb::object get_table(nb::handle self, nb::handle name) {
    // A given name is prefixed without a look at the options: with the prefix "tp_",
    // getTable("user") is "tp_user", even if "user" was never added to this query.
    if (!str_empty(name))
        return kit::concat(text_form(prefix(self)), text_form(name));
    // "table" entries win over "name" entries whatever the order of the calls. Within one option
    // the newest entry counts, so after table("a,b") the current table is "b".
    nb::object tables = self.attr("getOptions")("table");
    if (!utils_empty(tables))
        return kit::result_str(last_item(tables));
    nb::object names = self.attr("getOptions")("name");
    // `name` stores its entries without the prefix, so it is added here. `table` entries are taken
    // to be full names already and do not get it.
    if (!utils_empty(names))
        return kit::concat(text_form(prefix(self)), text_form(last_item(names)));
    return nb::str("");
}

// ---------------------------------------------------------------------------
// Fields, data, grouping and limits
// ---------------------------------------------------------------------------

// What one argument of `field` adds to the field list: a text is a list of
// names separated by commas, a mapping gives "name AS alias" for each entry
// (the name alone for an empty alias).
void add_fields(nb::handle list, nb::handle field) {
    // All the forms of argument except a wrong type end up here, so blank names are dropped in one
    // place: "id, ,name" adds "id" and "name". An item that is not a text is added unchanged.
    auto add = [&](nb::handle item) {
        nb::object name = nb::borrow(item);
        if (PyUnicode_Check(item.ptr())) {
            name = kit::strip(item);
            if (PyUnicode_GET_LENGTH(name.ptr()) == 0)
                return;
        }
        append_ic(list, name);
    };
    if (PyUnicode_Check(field.ptr())) {
        // Every comma splits, even one inside parentheses. An expression such as "CONCAT(a,b)"
        // therefore has to come as an item of a list, where texts are not split.
        for (nb::handle piece : split(field, ","))
            add(piece);
    } else if (is_sequence(field)) {
        for (nb::handle item : field)
            add(item);
    } else if (PyDict_Check(field.ptr())) {
        for (nb::handle pair : field.attr("items")()) {
            nb::object key = trim(pair[0]);
            // {"id": "uid"} gives "id AS uid" and {"id": ""} gives "id". The alias is tested
            // before it is trimmed, so a value that counts as empty never needs a `strip` method.
            if (str_empty(pair[1]))
                add(key);
            else
                add(nb::str("{} AS {}").format(key, trim(pair[1])));
        }
    } else {
        kit::raise(PyExc_TypeError,
                   "Argument 'field' has incorrect type (expected str, list, tuple, set, dict "
                   "or bool, got %.200s)",
                   Py_TYPE(field.ptr())->tp_name);
    }
}

// Adds to the field choice; false or true both mean every field again.
nb::object field(nb::handle self, nb::handle field) {
    if (utils_empty(field))
        return chain(self);
    // This has to come before `add_fields`, which raises TypeError for a bool. The new empty list
    // discards the fields gathered so far.
    if (PyBool_Check(field.ptr())) {
        set_option(self, KIT_NAME("field"), nb::list());
        return chain(self);
    }
    // Fields add up over calls: field("id").field("name") gives both. A wrong argument type raises
    // in `add_fields`, before the option is written.
    nb::object list = self.attr("getOptions")("field", nb::list());
    add_fields(list, field);
    set_option(self, KIT_NAME("field"), list);
    return chain(self);
}

nb::object ignore_argument(nb::handle self, nb::handle) { return chain(self); }

// The switches (`strict`, `using`, `distinct`, `force`, `replace`, ...)
// store their argument, whatever it is, under their own name.
template <const char *Key> nb::object store_switch(nb::handle self, nb::handle value) {
    // Each `Key` makes its own function with its own static, so the name is interned at the first
    // call of that switch and reused afterwards.
    static nb::handle key = kit::intern(Key);
    set_option(self, key, value);
    return chain(self);
}

// These are named arrays because a string literal cannot be a template argument; a pointer passed
// as `Key` needs an object with static storage.
constexpr char STRICT[] = "strict", USING[] = "using", DISTINCT[] = "distinct",
               FORCE[] = "force", COMMENT[] = "comment", REPLACE[] = "replace",
               PARTITION[] = "partition", DUPLICATE[] = "duplicate", PROCEDURE[] = "procedure",
               EXTRA[] = "extra";

nb::object pk(nb::handle self, nb::handle pk) {
    // A sequence is copied into a new list, so later changes to the caller's list do not reach the
    // query. Anything else is stored as text. The key is kept in `_pk`, outside the options, so
    // `getOptions` does not show it.
    nb::object value = is_sequence(pk) ? nb::object(nb::list(pk)) : nb::object(text_form(pk));
    nb::setattr(self, KIT_NAME("_pk"), value);
    return chain(self);
}

nb::object data(nb::handle self, nb::handle data) {
    // Empty data leaves the stored row data as it was; it is not a way to clear it.
    if (!utils_empty(data))
        set_option(self, KIT_NAME("data"), data);
    return chain(self);
}

nb::object group(nb::handle self, nb::handle group) {
    nb::list names;
    // "a, b" gives ["a", "b"]. An argument that is neither a text nor a sequence leaves `names`
    // empty, and then the option is not touched. Unlike `field`, the list starts afresh on each
    // call and does not build on earlier ones.
    if (PyUnicode_Check(group.ptr())) {
        for (nb::handle piece : split(group, ","))
            names.append(kit::strip(piece));
    } else if (is_sequence(group)) {
        names = nb::list(group);
    }
    if (names.size() > 0)
        set_option(self, KIT_NAME("group"), names);
    return chain(self);
}

nb::object having(nb::handle self, nb::handle having) {
    kit::arg_str(having, "having");
    set_option(self, KIT_NAME("having"), having);
    return chain(self);
}

nb::object limit(nb::handle self, nb::handle offset, nb::handle length) {
    // The option has two shapes, and its reader has to tell them apart: limit(10) stores 10,
    // limit(20, 10) stores (20, 10). The test is for None, so a length of 0 still makes a pair.
    nb::object value = length.is_none() ? nb::borrow(offset)
                                        : nb::object(nb::make_tuple(offset, length));
    set_option(self, KIT_NAME("limit"), value);
    return chain(self);
}

nb::object page(nb::handle self, nb::handle, nb::handle) { return chain(self); }

nb::object union_(nb::handle self, nb::handle union_, nb::handle all) {
    // There is one type for the whole union, and the last call decides it: union(a).unionAll(b)
    // leaves "UNION ALL" together with the sub-list [a, b].
    set_option(self, KIT_NAME("union.type"), nb::str(kit::truth(all) ? "UNION ALL" : "UNION"));
    nb::object sublist = option_or(self, KIT_NAME("union.sublist"), nb::list());
    nb::object append = sublist.attr("append");
    // A sequence adds one part per item; a text or any other object is a single part and is not
    // split.
    if (is_sequence(union_)) {
        for (nb::handle item : union_)
            append(item);
    } else {
        append(union_);
    }
    set_option(self, KIT_NAME("union.sublist"), sublist);
    return chain(self);
}

nb::object union_all(nb::handle self, nb::handle union_) {
    // The call goes by keyword, so an override of `union` has to keep the parameter names `union`
    // and `all`.
    return self.attr("union")("union"_a = union_, "all"_a = nb::borrow(Py_True));
}

// ---------------------------------------------------------------------------
// Ordering, switches and expressions
// ---------------------------------------------------------------------------

// The direction of `order(text, direction)`: "ASC" or "DESC", "ASC" for
// anything else.
nb::object direction(nb::handle order) {
    // An omitted direction is settled here, before the lookup. After that "desc" is found and
    // becomes "DESC", while an unknown word such as "down" falls through to "ASC".
    nb::object dir = str_empty(order) ? nb::object(nb::str("ASC")) : nb::borrow(order);
    nb::object known = nb::make_tuple("ASC", "DESC");
    if (kit::truth(nb::getattr(Arr(), KIT_NAME("hasIgnoreCase"))(known, dir)))
        return upper(dir);
    return nb::str("ASC");
}

// Adds the items for `field` to `list`; see `order`.
void add_order_items(nb::handle list, nb::handle field, nb::handle order) {
    nb::object append = list.attr("append");
    // A raw expression goes in bare, without a direction. The order list can thus hold raw
    // expressions, the text "[rand]" and (field, direction) pairs, and whoever reads it has to
    // handle each of these.
    if (is_raw(field)) {
        append(field);
    } else if (PyDict_Check(field.ptr())) {
        // The separate `order` argument is not used for mappings or sequences, since each entry
        // brings its own direction: {"id": "desc"} gives ("id", "DESC").
        for (nb::handle pair : field.attr("items")())
            append(nb::make_tuple(pair[0], upper(pair[1])));
    } else if (is_sequence(field)) {
        for (nb::handle item : field) {
            // Only a nested list or tuple is read as a pair: [("id", "desc"), "name"] gives ("id",
            // "DESC") and ("name", "ASC"). A flat ["id", "desc"] means two fields, both ascending.
            // A nested item with fewer than two entries raises IndexError.
            if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()))
                append(nb::make_tuple(item[0], upper(item[1])));
            else
                append(nb::make_tuple(item, "ASC"));
        }
    } else if (PyUnicode_Check(field.ptr())) {
        // The text is one field and is not split at commas, so several fields have to come as a
        // sequence or a mapping.
        append(nb::make_tuple(field, direction(order)));
    }
}

nb::object order(nb::handle self, nb::handle field, nb::handle order) {
    if (utils_empty(field))
        return chain(self);
    nb::object list = option_or(self, KIT_NAME("order"), nb::list());
    add_order_items(list, field, order);
    set_option(self, KIT_NAME("order"), list);
    return chain(self);
}

nb::object order_rand(nb::handle self) {
    nb::object list = option_or(self, KIT_NAME("order"), nb::list());
    // The marker joins the list at its place in the chain, so orderings added earlier stay ahead
    // of it.
    list.attr("append")("[rand]");
    set_option(self, KIT_NAME("order"), list);
    return chain(self);
}

nb::object order_raw(nb::handle self, nb::handle field, nb::handle bind) {
    kit::arg_str(field, "field");
    // Going through `order` keeps one path for adding items: its raw branch appends the object
    // unchanged, with its bound values inside.
    return self.attr("order")(Raw()("value"_a = field, "bind"_a = bind));
}

nb::object lock(nb::handle self, nb::handle lock) {
    set_option(self, KIT_NAME("lock"), lock);
    // This tests for the object True itself and not for truth: lock(1) or a lock text is stored as
    // the lock but does not set "master".
    if (lock.is(Py_True))
        set_option(self, KIT_NAME("master"), Py_True);
    return chain(self);
}


nb::object comment(nb::handle self, nb::handle comment) {
    kit::arg_str(comment, "comment");
    // `store_switch` takes any value, so the check has to come first; that is the only difference
    // from the plain switches.
    return store_switch<COMMENT>(self, comment);
}

// `inc` and `dec`: the field (letter case ignored, dotted names nested) gets
// the pair (`kind`, step) in the row data.
nb::object step(nb::handle self, nb::handle field, nb::handle step, const char *kind) {
    kit::arg_str(field, "field");
    nb::object data = option_or(self, KIT_NAME("data"), nb::dict());
    // inc("score", 2) stores {"score": ("INC", 2)}; nothing is computed here. A second call for
    // the same field sets a new pair and does not add the steps together.
    set_ic(data, field, nb::make_tuple(kind, step));
    set_option(self, KIT_NAME("data"), data);
    return chain(self);
}

nb::object inc(nb::handle self, nb::handle field, nb::handle amount) {
    return step(self, field, amount, "INC");
}

nb::object dec(nb::handle self, nb::handle field, nb::handle amount) {
    return step(self, field, amount, "DEC");
}

// The field, taken literally as a key, gets a raw expression.
nb::object raw_expression(nb::handle self, nb::handle field, nb::handle value) {
    kit::arg_str(field, "field");
    kit::arg_str(value, "value");
    nb::object data = option_or(self, KIT_NAME("data"), nb::dict());
    // Direct assignment bypasses the path handling used by `inc` and `dec`: exp("t.n", "n+1")
    // makes the single key "t.n", where inc("t.n") would nest "n" under "t". Letter case counts
    // here as well.
    data[field] = make_raw(value);
    set_option(self, KIT_NAME("data"), data);
    return chain(self);
}

nb::object get_pk(nb::handle self) { return nb::getattr(self, KIT_NAME("_pk")); }

nb::object autoinc(nb::handle self, nb::handle autoinc) {
    kit::arg_str(autoinc, "autoinc");
    nb::setattr(self, KIT_NAME("_autoinc"), autoinc);
    return chain(self);
}

nb::object get_autoinc(nb::handle self) { return nb::getattr(self, KIT_NAME("_autoinc")); }

nb::object get_last_sql(nb::handle) { return kit::result_str(nb::none()); }

} // namespace

NB_MODULE(ferlund, m) {
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("Raw") = nb::module_::import_("Torvelo.database.query.raw").attr("Raw");
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Arr", "Utils", "Str"})
        m.attr(name) = helper.attr(name);
    // `Raw()`, `Arr()` and the `Str` and `Utils` calls all go through `imported`, so this has to
    // be done before any query is used, and the names it serves are set on the module above.
    imported.bind(m);

    const auto none = nb::none();
    // The argument names are also used inside this file: `insertGetId` passes `getLastInsID` and
    // `unionAll` passes `all`, so renaming one here means changing those calls too. The `nb::sig`
    // texts only describe a method; the defaults that apply are the ones in the argument list, and
    // the two have to be kept in step by hand.
    kit::Class(m, "BaseQuery")
        .method("__init__", init, "driver"_a.none(), nb::sig("def __init__(self, driver)"))
        .method("getOptions", get_options, "name"_a.none() = none, "default"_a.none() = none,
                nb::sig("def getOptions(self, name: str = None, default=None)"))
        .method("select", select_query, "data"_a.none() = none,
                nb::sig("def select(self, data=None)"))
        .method("find", nothing1, "data"_a.none() = none, nb::sig("def find(self, data=None)"))
        .method("value", value, "field"_a.none(), "default"_a.none() = none,
                nb::sig("def value(self, field: str, default=None)"))
        .method("column", column, "field"_a.none(), "key"_a.none() = none,
                nb::sig("def column(self, field, key: str = None) -> list"))
        // One list made here, shared by every call that omits `data`.
        .method("save", nothing2, "data"_a.none() = nb::list(), "forceInsert"_a.none() = false,
                nb::sig("def save(self, data=[], forceInsert: bool = False)"))
        .method("upsert", nothing1, "data"_a.none() = none, nb::sig("def upsert(self, data=None)"))
        .method("insert", nothing2, "data"_a.none() = none, "getLastInsID"_a.none() = false,
                nb::sig("def insert(self, data=None, getLastInsID: bool = False)"))
        .method("insertAll", nothing2, "dataSet"_a.none(), "limit"_a.none() = 0,
                nb::sig("def insertAll(self, dataSet, limit: int = 0) -> int"))
        .method("insertGetId", insert_get_id, "data"_a.none() = none,
                nb::sig("def insertGetId(self, data=None) -> int"))
        // One mapping made here, shared by every call that omits `data`.
        .method("update", update, "data"_a.none() = nb::dict(),
                nb::sig("def update(self, data: dict = {}) -> int"))
        .method("delete", nothing1, "data"_a.none() = none, nb::sig("def delete(self, data=None)"))
        .method("getDriver", get_driver, nb::sig("def getDriver(self)"))
        .method("newQuery", new_query, nb::sig("def newQuery(self)"))
        .method("table", table, "table"_a.none(), nb::sig("def table(self, table)"))
        .method("name", name, "name"_a.none(), nb::sig("def name(self, name)"))
        .method("alias", alias, "alias"_a.none() = none, nb::sig("def alias(self, alias=None)"))
        .method("getTable", get_table, "name"_a.none() = none,
                nb::sig("def getTable(self, name=None) -> str"))
        .method("field", field, "field"_a.none(), nb::sig("def field(self, field)"))
        .method("withoutField", ignore_argument, "field"_a.none(),
                nb::sig("def withoutField(self, field)"))
        .method("strict", store_switch<STRICT>, "strict"_a.none() = true,
                nb::sig("def strict(self, strict: bool = True)"))
        .method("pk", pk, "pk"_a.none(), nb::sig("def pk(self, pk)"))
        .method("data", data, "data"_a.none(), nb::sig("def data(self, data)"))
        .method("using", store_switch<USING>, "using"_a.none(), nb::sig("def using(self, using)"))
        .method("group", group, "group"_a.none(), nb::sig("def group(self, group)"))
        .method("having", having, "having"_a.none(), nb::sig("def having(self, having: str)"))
        .method("limit", limit, "offset"_a.none(), "length"_a.none() = none,
                nb::sig("def limit(self, offset: int, length: int = None)"))
        .method("page", page, "page"_a.none(), "size"_a.none() = none,
                nb::sig("def page(self, page: int, size: int = None)"))
        .method("union", union_, "union"_a.none(), "all"_a.none() = false,
                nb::sig("def union(self, union, all: bool = False)"))
        .method("unionAll", union_all, "union"_a.none(), nb::sig("def unionAll(self, union)"))
        .method("distinct", store_switch<DISTINCT>, "distinct"_a.none() = true,
                nb::sig("def distinct(self, distinct: bool = True)"))
        .method("order", order, "field"_a.none(), "order"_a.none() = none,
                nb::sig("def order(self, field, order=None)"))
        .method("orderRand", order_rand, nb::sig("def orderRand(self)"))
        // One mapping made here, shared by every call that omits `bind`.
        .method("orderRaw", order_raw, "field"_a.none(), "bind"_a.none() = nb::dict(),
                nb::sig("def orderRaw(self, field: str, bind={})"))
        .method("lock", lock, "lock"_a.none() = false,
                nb::sig("def lock(self, lock: bool = False)"))
        .method("force", store_switch<FORCE>, "force"_a.none() = true,
                nb::sig("def force(self, force=True)"))
        .method("comment", comment, "comment"_a.none(), nb::sig("def comment(self, comment: str)"))
        .method("inc", inc, "field"_a.none(), "step"_a.none() = 1,
                nb::sig("def inc(self, field: str, step=1)"))
        .method("dec", dec, "field"_a.none(), "step"_a.none() = 1,
                nb::sig("def dec(self, field: str, step=1)"))
        .method("replace", store_switch<REPLACE>, "replace"_a.none() = true,
                nb::sig("def replace(self, replace: bool = True)"))
        .method("partition", store_switch<PARTITION>, "partition"_a.none(),
                nb::sig("def partition(self, partition)"))
        .method("duplicate", store_switch<DUPLICATE>, "duplicate"_a.none(),
                nb::sig("def duplicate(self, duplicate)"))
        .method("procedure", store_switch<PROCEDURE>, "procedure"_a.none() = true,
                nb::sig("def procedure(self, procedure: bool = True)"))
        .method("extra", store_switch<EXTRA>, "extra"_a.none(), nb::sig("def extra(self, extra)"))
        .method("exp", raw_expression, "field"_a.none(), "value"_a.none(),
                nb::sig("def exp(self, field: str, value: str)"))
        .method("getPk", get_pk, nb::sig("def getPk(self)"))
        .method("autoinc", autoinc, "autoinc"_a.none(), nb::sig("def autoinc(self, autoinc: str)"))
        .method("getAutoInc", get_autoinc, nb::sig("def getAutoInc(self)"))
        .method("getLastSql", get_last_sql, nb::sig("def getLastSql(self) -> str"))
        .finish();
}
