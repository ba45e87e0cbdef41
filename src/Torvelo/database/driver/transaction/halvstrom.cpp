// Torvelo.database.driver.transaction.halvstrom: `TransactionXa`, a scope
// for a with-block that runs one XA transaction (a two-phase commit) across
// several MySQL drivers under one identifier.
//
// Entering starts the transaction on every driver; leaving ends and prepares
// it on every driver, then commits it everywhere, or rolls it back
// everywhere when the block failed. A failure never leaves a branch behind
// when it can be helped:
// - a start that fails rolls back the branches already started, then the
//   error goes on;
// - when the block failed or a prepare failed, every driver is rolled back;
// - a commit that fails does not keep the others from committing.
// Of several failures the first is raised and the later ones are printed as
// stack traces on standard error. Only errors derived from Exception are
// handled this way; anything else (KeyboardInterrupt) goes up at once.
#include <torvelo/kit.hpp>

#include <optional>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `uuid`.
kit::Namespace imported;

nb::handle CONNECTS() { return KIT_NAME("connects"); }
nb::handle XID() { return KIT_NAME("xid"); }

// The failures of one pass (or of several passes): the first one is kept to
// be raised at the end, the later ones are printed as they come.
class Failures {
public:
    void add(nb::python_error &e) {
        if (first_)
            kit::print_exc(e);
        else
            first_.emplace(std::move(e));
    }

    bool any() const { return first_.has_value(); }

    void raise() {
        if (first_)
            throw std::move(*first_);
    }

private:
    std::optional<nb::python_error> first_;
};

// Calls `driver.<operation>(xid=xid)`; a failure goes to `failures`.
void call_kept(nb::handle driver, nb::handle operation, nb::handle xid, Failures &failures) {
    kit::catching(
        [&] {
            nb::getattr(driver, operation)("xid"_a = xid);
            return 0;
        },
        [&](nb::python_error &e) {
            failures.add(e);
            return 0;
        });
}

// The drivers as a tuple: every pass runs over what the scope was given,
// also when that was an iterator that can be read only once.
nb::object snapshot(nb::handle connects) { return kit::owned(PySequence_Tuple(connects.ptr())); }

void init(nb::handle self, nb::handle connects) {
    nb::setattr(self, CONNECTS(), snapshot(connects));
    nb::object hex = nb::getattr(imported[KIT_NAME("uuid")].attr("uuid4")(), KIT_NAME("hex"));
    nb::str xid(kit::owned(PyUnicode_FromFormat("`transXa%S`", hex.ptr())));
    nb::setattr(self, XID(), xid);
}

// Rolls back branches that were started: ended and prepared first, since the
// server rolls back only a branch that is no longer active.
void roll_back_started(nb::handle started, nb::handle xid, Failures &failures) {
    for (nb::handle driver : started) {
        call_kept(driver, KIT_NAME("prepareXa"), xid, failures);
        call_kept(driver, KIT_NAME("rollbackXa"), xid, failures);
    }
}

nb::object enter(nb::handle self) {
    nb::object xid = nb::getattr(self, XID());
    nb::list started;
    nb::object drivers = snapshot(nb::getattr(self, CONNECTS()));
    for (nb::handle driver : drivers) {
        kit::catching(
            [&] {
                nb::getattr(driver, KIT_NAME("startTransXa"))(xid);
                return 0;
            },
            [&](nb::python_error &e) -> int {
                // The start error goes on; failures of the cleanup are printed.
                Failures failures;
                failures.add(e);
                roll_back_started(started, xid, failures);
                failures.raise();
                return 0;
            });
        started.append(driver);
    }
    return nb::borrow(self);
}

nb::object exit_(nb::handle self, nb::handle exc_type, nb::handle, nb::handle) {
    nb::object xid = nb::getattr(self, XID());
    Failures failures;

    for (nb::handle driver : snapshot(nb::getattr(self, CONNECTS())))
        call_kept(driver, KIT_NAME("prepareXa"), xid, failures);

    nb::handle finish = exc_type.is_none() && !failures.any() ? KIT_NAME("commitXa")
                                                               : KIT_NAME("rollbackXa");
    for (nb::handle driver : snapshot(nb::getattr(self, CONNECTS())))
        call_kept(driver, finish, xid, failures);

    failures.raise();
    return nb::none();
}

} // namespace

NB_MODULE(halvstrom, m) {
    m.attr("uuid") = nb::module_::import_("uuid");
    imported.bind(m);

    kit::Class(m, "TransactionXa")
        .method("__init__", init, nb::sig("def __init__(self, connects) -> None"),
                "XA事务作用域：多个MySQL连接共用一个XA事务标识\n"
                ":param connects: MySQL数据库连接器列表",
                "connects"_a.none())
        .method("__enter__", enter, nb::sig("def __enter__(self)"),
                "在每个连接上开始XA事务\n:return: TransactionXa")
        .method("__exit__", exit_,
                nb::sig("def __exit__(self, exc_type, exc_val, exc_tb) -> None"),
                "在每个连接上结束并准备XA事务，然后全部提交，出错时全部回滚\n"
                ":param exc_type: 异常类型\n:param exc_val: 异常\n:param exc_tb: 异常栈\n"
                ":return: None",
                "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none())
        .finish();
}
