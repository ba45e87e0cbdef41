// The nesting model of transactions, shared by the dialects' transaction
// mixins so that it is written once.
//
// A driver keeps its transaction state in three attributes that the driver
// base creates: the depth `_transTimes` (never below 0), the flag
// `_isTransactionBegin` (the begin of depth 1 has run on the connection) and
// the XA identifier `_transactionXId` (none when no XA transaction is open).
// Depth 1 is the transaction itself; depth n >= 2 is kept by the savepoint
// "trans<n>". Savepoints are never released: a commit above depth 1 runs
// nothing, its work becomes part of the enclosing level.
//
// A mixin supplies only what its connection does:
//
//     kit::trans::start(self,
//         [](nb::handle link) { link.attr("begin")(); },
//         [&](nb::handle link, nb::handle name) { ...SAVEPOINT name... });
//     kit::trans::commit(self, [](nb::handle link) { link.attr("commit")(); });
//     kit::trans::rollback(self,
//         [](nb::handle link) { link.attr("rollback")(); },
//         [&](nb::handle link, nb::handle name) { ...ROLLBACK TO SAVEPOINT name... });
//
// and its statement executor asks `kit::trans::is_open(self)` whether a
// write is left uncommitted and a failure goes to the caller. A mixin whose
// dialect writes savepoints as "SAVEPOINT <name>" and "ROLLBACK TO SAVEPOINT
// <name>" declares its savepoint operations with `savepoint_operations`.
#pragma once

#include <torvelo/kit.hpp>

namespace kit {
namespace trans {

namespace nb = nanobind;

inline nb::handle DEPTH() { return KIT_NAME("_transTimes"); }
inline nb::handle BEGUN() { return KIT_NAME("_isTransactionBegin"); }
inline nb::handle XID() { return KIT_NAME("_transactionXId"); }
inline nb::handle LINK() { return KIT_NAME("_linkID"); }

// Whether the driver counts as inside a transaction: an XA identifier is
// set, or the depth is at least 1 and the begin has run.
inline bool is_open(nb::handle self) {
    if (!nb::getattr(self, XID()).is_none())
        return true;
    nb::object depth = nb::getattr(self, DEPTH());
    nb::object one = nb::int_(1);
    if (!truth(owned(PyObject_RichCompare(depth.ptr(), one.ptr(), Py_GE))))
        return false;
    return truth(nb::getattr(self, BEGUN()));
}

// The driver's master link, made current (opened on first use): every
// transaction step runs there, also with several servers.
inline nb::object master_link(nb::handle self) {
    PyObject *args[] = {self.ptr(), Py_True};
    static PyObject *kwnames = nb::make_tuple("master").release().ptr();
    owned(PyObject_VectorcallMethod(KIT_NAME("getConnection").ptr(), args,
                                    1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    return nb::getattr(self, LINK());
}

// "trans<depth>".
inline nb::str savepoint_name(nb::handle depth) {
    return nb::borrow<nb::str>(owned(PyUnicode_FromFormat("trans%S", depth.ptr())));
}

inline nb::object depth_plus(nb::handle depth, long step) {
    nb::object n = nb::int_(step);
    return owned(PyNumber_Add(depth.ptr(), n.ptr()));
}

// The depth lowered by one, but not below 0.
inline nb::object depth_lowered(nb::handle depth) {
    nb::object lower = depth_plus(depth, -1);
    nb::object zero = nb::int_(0);
    if (truth(owned(PyObject_RichCompare(lower.ptr(), zero.ptr(), Py_LT))))
        return zero;
    return lower;
}

inline bool depth_is(nb::handle depth, long value) {
    nb::object n = nb::int_(value);
    return equals(depth, n);
}

// startTrans: takes the master link, raises the depth; depth 1 begins the
// transaction on the link and sets the flag, a deeper level sets its
// savepoint when `supportSavepoint()` answers true. When the begin or the
// savepoint fails, the depth goes back to what it was and the error goes to
// the caller: the level was never entered, so the caller must not go on as
// if it were (writes would otherwise be committed one by one behind its
// back).
template <typename Begin, typename Savepoint>
void start(nb::handle self, Begin &&begin, Savepoint &&savepoint) {
    nb::object link = master_link(self);
    nb::object before = nb::getattr(self, DEPTH());
    nb::object depth = depth_plus(before, 1);
    nb::setattr(self, DEPTH(), depth);
    try {
        if (depth_is(depth, 1)) {
            begin(nb::handle(link));
            nb::setattr(self, BEGUN(), nb::handle(Py_True));
        } else {
            nb::object one = nb::int_(1);
            if (truth(owned(PyObject_RichCompare(depth.ptr(), one.ptr(), Py_GT))) &&
                truth(self.attr("supportSavepoint")()))
                savepoint(nb::handle(link), nb::handle(savepoint_name(depth)));
        }
    } catch (...) {
        nb::python_error e = to_python_error();
        nb::setattr(self, DEPTH(), before);
        throw std::move(e);
    }
}

// commit: takes the master link; at depth 1 with the flag set commits the
// link and clears the flag; then lowers the depth (not below 0). A failing
// commit goes to the caller with depth and flag unchanged.
template <typename Commit> void commit(nb::handle self, Commit &&commit_link) {
    nb::object link = master_link(self);
    nb::object depth = nb::getattr(self, DEPTH());
    if (depth_is(depth, 1) && truth(nb::getattr(self, BEGUN()))) {
        commit_link(nb::handle(link));
        nb::setattr(self, BEGUN(), nb::handle(Py_False));
    }
    nb::setattr(self, DEPTH(), depth_lowered(depth));
}

// rollback: takes the master link; with the flag set, at depth 1 rolls the
// link back and clears the flag, deeper rolls back to the level's savepoint
// (the enclosing transaction stays open); then lowers the depth (not below
// 0). A failure goes to the caller with depth and flag unchanged.
template <typename Rollback, typename RollbackTo>
void rollback(nb::handle self, Rollback &&rollback_link, RollbackTo &&rollback_to) {
    nb::object link = master_link(self);
    nb::object depth = nb::getattr(self, DEPTH());
    if (truth(nb::getattr(self, BEGUN()))) {
        if (depth_is(depth, 1)) {
            rollback_link(nb::handle(link));
            nb::setattr(self, BEGUN(), nb::handle(Py_False));
        } else {
            rollback_to(nb::handle(link), nb::handle(savepoint_name(depth)));
        }
    }
    nb::setattr(self, DEPTH(), depth_lowered(depth));
}

// The savepoint operations of a dialect that supports savepoints and writes
// them in the standard form: `supportSavepoint` (true), `parseSavepoint`
// ("SAVEPOINT <name>") and `parseSavepointRollBack` ("ROLLBACK TO SAVEPOINT
// <name>"), the name text.
inline nb::str savepoint_sql(const char *format, nb::handle name) {
    arg_str(name, "name");
    return nb::borrow<nb::str>(owned(PyUnicode_FromFormat(format, name.ptr())));
}

inline Class &savepoint_operations(Class &cls) {
    return cls
        .method("supportSavepoint", [](nb::handle) { return true; },
                nb::sig("def supportSavepoint(self) -> bool"),
                "是否支持事务嵌套\n:return: bool")
        .method("parseSavepoint",
                [](nb::handle, nb::handle name) { return savepoint_sql("SAVEPOINT %S", name); },
                nb::arg("name").none(), nb::sig("def parseSavepoint(self, name: str) -> str"),
                "生成定义保存点的SQL\n:param name: 保存点名称\n:return: str")
        .method("parseSavepointRollBack",
                [](nb::handle, nb::handle name) {
                    return savepoint_sql("ROLLBACK TO SAVEPOINT %S", name);
                },
                nb::arg("name").none(),
                nb::sig("def parseSavepointRollBack(self, name: str) -> str"),
                "生成回滚到保存点的SQL\n:param name: 保存点名称\n:return: str");
}

} // namespace trans
} // namespace kit
