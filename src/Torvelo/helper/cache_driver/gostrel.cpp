// Torvelo.helper.cache_driver.gostrel: `FileDriver`, the cache driver that
// keeps every entry in a file of its own below one cache directory.
//
// File format: four bytes of time-to-live in seconds, an unsigned 32-bit
// little-endian integer ("<L", 0 for never), then the pickled value. The
// TTL counts from the file's modification time, so entries outlive the
// process and are shared by every process that uses the same directory. A
// negative TTL stores nothing: the entry of the key is removed, as it would
// be stale at once; one the header cannot hold (2**32 seconds or more)
// raises struct.error and leaves the entry as it was.
//
// Layout: <path>/[<prefix>/]<2 hex digits>/<30 hex digits> of the key's MD5
// (or the whole 32 digits as the file name without `cache_subdir`).
//
// Every file is written whole or not at all: the entry goes to a new file
// in the same directory, which is then renamed over the entry, so a reader
// sees the old entry or the new one, never a part. Directories are made
// private to the user (0700) and entries are written 0600: entries are
// unpickled when read, so no other user may be able to plant one.
//
// An entry is reached from the cache directory one open directory at a
// time: each level is opened from the one above it, never through a
// symbolic link, and judged on that open handle; the entry is opened from
// the last level and judged the same way. What is judged is thus what is
// used, whatever becomes of the names meanwhile. Each of them has to belong
// to this process's user (or root) and nobody else may write to it;
// otherwise a read raises PermissionError without reading the file, and a
// write into such a directory is refused the same way. The cache directory
// itself may be a symbolic link (the configuration names it), and so may
// the directories above it, but only links of this user's or root's are
// followed: a link that another user has put on the path (in /tmp, say)
// raises PermissionError before anything is read, written or removed.
// Nothing below the cache directory may be a link, and a `prefix` option
// whose ".." levels would lead out of it is refused (ValueError). The last
// few cache directories stay open between operations, and a look at the
// path tells whether one is still the directory it names (held_root);
// reads that meet nothing unusual then take a shorter way to the same
// answer: the kernel walks from the cache directory's handle to the entry
// in one call, refusing every link (read_directly).
//
// Plain reads and writes take no lock. What reads an entry and writes it
// back (`inc`, and through `_locked` the contract's `push` and `pull` and
// the tag sets' index clearing) holds an exclusive `flock` on the file
// ".lock" in the cache directory (0600), one per cache directory; so does a
// read that removes a stale entry, while it removes it. Each hold
// opens the file anew, so threads of one process wait for each other as
// processes do; a thread that holds it may take it again. `clear` holds it
// too, and only a holder ever removes the file; whoever waits for the lock
// meanwhile takes it on the file made next, however often that happens.
#include <torvelo/cache.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module bound at load: `os`, `shutil`, `struct`, `time`,
// `CacheInterface`, `Hash`, `Str`, `Env`.
kit::Namespace imported;

enum Op { GET_CACHE_KEY, GET_RAW, SET, INC, OP_COUNT };
constexpr const char *const OP_NAMES[OP_COUNT] = {"getCacheKey", "getRaw", "set", "inc"};
cache::OwnOps<OP_COUNT> own;
cache::ExpireTime expire_time;

constexpr const char *HEADER_FORMAT = "<L";
constexpr std::size_t HEADER_SIZE = 4;

nb::object os_path() { return nb::getattr(imported[KIT_NAME("os")], KIT_NAME("path")); }
nb::object now() { return nb::getattr(imported[KIT_NAME("time")], KIT_NAME("time"))(); }

// ---------------------------------------------------------------------------
// File system, done with the system calls directly. Paths are taken as the
// interpreter's `os` functions take them (text, bytes or a path object).
// ---------------------------------------------------------------------------

std::string fs_path(nb::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object owner = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), (std::size_t) PyBytes_GET_SIZE(encoded));
}

[[noreturn]] void raise_os_error(int error, const std::string &path) {
    nb::object name = kit::owned(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t) path.size()));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// An open file descriptor, closed when its holder goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Takes `fd` in place of the one held (closed); errno is kept as it was.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The directory part of a path ("." when it has none).
std::string directory_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// This process, asked once (and again by a child made by `fork`: see
// lock::after_fork_in_child).
pid_t this_process = ::getpid();

// A name for a new file beside the entry `name` (which may lie a few levels
// down: "ab/cd…") that no other writer uses at once: hidden, with the
// process and a per-process count.
std::string temporary_name(const std::string &name, unsigned attempt) {
    static std::atomic<unsigned long long> counter{0}; // writers run without the GIL
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%llx.%x.tmp", (long) this_process, ++counter,
                  attempt);
    std::size_t base = name.rfind('/') + 1; // 0 without a separator
    return name.substr(0, base) + "." + name.substr(base) + suffix;
}

bool write_all(int fd, const char *head, std::size_t head_size, const char *body,
               std::size_t body_size, int &error) {
    std::size_t done = 0, total = head_size + body_size;
    while (done < total) {
        struct iovec parts[2];
        int count = 0;
        if (done < head_size)
            parts[count++] = {(void *) (head + done), head_size - done};
        std::size_t body_done = done > head_size ? done - head_size : 0;
        if (body_size > body_done)
            parts[count++] = {(void *) (body + body_done), body_size - body_done};
        ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        done += (std::size_t) n;
    }
    return true;
}

bool is_link_at(int dir, const char *name) {
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Puts the finished file `temporary` in the place of the entry `name`, both
// in the directory `dir`, in one step. An existing entry is swapped out
// (Linux's RENAME_EXCHANGE) and then removed: unlike a rename over it, this
// does not make ext4 write the new data out at once, which costs several
// times the whole write. Where the swap is not supported, a plain rename.
// Gives 0 or an errno (ENOENT: `temporary` was taken away meanwhile).
int install(int dir, const std::string &temporary, const std::string &name) {
#if defined(__linux__) && defined(SYS_renameat2)
    static std::atomic<bool> exchange_works{true};
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        if (exchange_works) {
            constexpr unsigned exchange = 1U << 1; // RENAME_EXCHANGE
            if (::syscall(SYS_renameat2, dir, temporary.c_str(), dir, name.c_str(), exchange) ==
                0) {
                // `temporary` now holds the entry that was replaced.
                ::unlinkat(dir, temporary.c_str(), 0);
                return 0;
            }
            if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
                exchange_works = false;
            else if (errno != ENOENT)
                return errno;
        }
    }
#endif
    return ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------
// Whose files these are
// ---------------------------------------------------------------------------

// This process's user, asked of the system (once per operation, and only
// when something not owned by root is met: the process may change it).
class Me {
public:
    uid_t uid() {
        if (!known_) {
            uid_ = ::geteuid();
            known_ = true;
        }
        return uid_;
    }

private:
    uid_t uid_ = 0;
    bool known_ = false;
};

// Why a cache file or directory described by `st` must not be trusted, or
// an empty text when it may: it has to belong to this process's user or to
// root, and nobody else may write to it.
std::string distrust(const struct stat &st, Me &me) {
    char reason[96];
    if (st.st_uid != 0 && st.st_uid != me.uid())
        std::snprintf(reason, sizeof reason, "owned by another user (uid %lu)",
                      (unsigned long) st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        std::snprintf(reason, sizeof reason, "writable by other users (mode %04o)",
                      (unsigned) (st.st_mode & 07777));
    else
        return std::string();
    return reason;
}

// A refusal to use `path`: what it is, why, and what is not done.
struct Refusal {
    std::string path;
    std::string text;
    explicit operator bool() const { return !path.empty(); }
};

Refusal refuse(const std::string &path, const char *what, const std::string &reason,
               const char *consequence) {
    return {path, std::string(what) + " is " + reason + ", " + consequence};
}

// What an operation gives when it refused a path (with a `Refusal`).
constexpr int REFUSED = -1;

[[noreturn]] void raise_refusal(const Refusal &refusal) {
    nb::object name = kit::owned(
        PyUnicode_DecodeFSDefaultAndSize(refusal.path.data(), (Py_ssize_t) refusal.path.size()));
    nb::object error = kit::call(nb::handle(PyExc_PermissionError), nb::int_(EACCES),
                                 nb::str(refusal.text.c_str()), name);
    PyErr_SetObject(PyExc_PermissionError, error.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// The cache directory, as the configuration names it
// ---------------------------------------------------------------------------

// How a directory on the way to an entry is opened: only as a place to
// look things up in and to judge, where the system allows it.
#ifdef O_PATH
constexpr int DIRECTORY_HANDLE = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIRECTORY_HANDLE = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The levels of `path`, last first, without the empty and "." ones.
void push_levels(std::vector<std::string> &levels, const std::string &path) {
    std::size_t end = path.size();
    while (end > 0) {
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin && !(end - begin == 1 && path[begin] == '.'))
            levels.emplace_back(path, begin, end - begin);
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// The symbolic link `name` in the open directory `dir`: its owner and what
// it holds. 0, EINVAL when `name` is no link, or an errno. Where the
// system allows it, the link is opened itself, so that the owner judged
// and the text read are the same link's.
int read_link(int dir, const std::string &name, uid_t &owner, std::string &target) {
    struct stat st;
#ifdef O_PATH
    Fd link(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link || ::fstat(link.get(), &st) != 0)
        return errno;
    int at = link.get();
    const char *which = "";
#else
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    int at = dir;
    const char *which = name.c_str();
#endif
    if (!S_ISLNK(st.st_mode))
        return EINVAL;
    owner = st.st_uid;
    for (std::size_t size = 256; size <= (1U << 20); size *= 4) {
        target.resize(size);
        ssize_t n = ::readlinkat(at, which, &target[0], size);
        if (n < 0)
            return errno;
        if ((std::size_t) n < size) {
            target.resize((std::size_t) n);
            return 0;
        }
    }
    return ENAMETOOLONG;
}

// Opens the cache directory at `path` (DIRECTORY_HANDLE) one level at a
// time, following the symbolic links on the way as the system does, but
// only those that belong to this process's user or to root: one that
// someone else has put there, in a directory that others may write to
// (such as /tmp, where the system may not stop it being followed), would
// lead the cache into a directory of their choosing, to write there and to
// empty it. With `make`, missing directories are made (0700). 0 with `out`
// open; REFUSED with `refusal` set (naming the link); else an errno with
// `failed` the path it concerns. Needs no GIL.
int open_cache_directory(const std::string &path, bool make, Me &me, Fd &out, Refusal &refusal,
                         std::string &failed) {
    const bool absolute = !path.empty() && path[0] == '/';
    Fd dir(::open(absolute ? "/" : ".", DIRECTORY_HANDLE));
    std::string where = absolute ? "/" : ""; // the path of `dir`, as it was spelled
    if (!dir) {
        failed = absolute ? "/" : ".";
        return errno;
    }
    std::vector<std::string> levels; // still to go, the next last
    push_levels(levels, path);
    unsigned links = 0;
    while (!levels.empty()) {
        std::string name = std::move(levels.back());
        levels.pop_back();
        std::string here = where.empty() || where.back() == '/' ? where + name : where + "/" + name;
        Fd next(::openat(dir.get(), name.c_str(), DIRECTORY_HANDLE | O_NOFOLLOW));
        if (!next && errno == ENOENT && make) {
            if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                failed = here;
                return errno;
            }
            next.reset(::openat(dir.get(), name.c_str(), DIRECTORY_HANDLE | O_NOFOLLOW));
        }
        if (next) {
            dir = std::move(next);
            where = std::move(here);
            continue;
        }
        int error = errno;
        uid_t owner = 0;
        std::string target;
        if (error != ELOOP && error != ENOTDIR) {
            failed = here;
            return error;
        }
        if (int unread = read_link(dir.get(), name, owner, target)) {
            failed = here;
            return unread == EINVAL ? error : unread;
        }
        if (owner != 0 && owner != me.uid()) {
            char reason[64];
            std::snprintf(reason, sizeof reason, "owned by another user (uid %lu)",
                          (unsigned long) owner);
            refusal = refuse(here, "the symbolic link on the cache directory's path", reason,
                             "so it is not followed");
            return REFUSED;
        }
        if (++links > 40) {
            failed = path;
            return ELOOP;
        }
        if (!target.empty() && target[0] == '/') {
            dir.reset(::open("/", DIRECTORY_HANDLE));
            where = "/";
            if (!dir) {
                failed = "/";
                return errno;
            }
        }
        push_levels(levels, target);
    }
    out = std::move(dir);
    return 0;
}

// ---------------------------------------------------------------------------
// From the cache directory down to an entry
// ---------------------------------------------------------------------------

// The way from the cache directory `root` down to the entry at `path`: the
// directory to start from, as the configuration names it, and the names of
// the levels below it, the entry's last. Empty and "." names are the level
// they stand in, so every spelling of the cache directory gives the same
// way. A path that does not lie below the cache directory (a subclass may
// put entries elsewhere) starts from the directory that holds it.
struct Route {
    std::string start;
    std::vector<std::string> names;
    std::vector<std::size_t> ends; // where each name ends in the path
};

Route route_to(const std::string &root, const std::string &path) {
    Route route;
    std::size_t at;
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        (root.back() == '/' || path[root.size()] == '/')) {
        route.start = root;
        at = root.size();
    } else {
        at = path.rfind('/');
        route.start = directory_of(path);
        if (at == std::string::npos)
            at = 0;
    }
    // Room for the levels of the usual layouts from the start.
    route.names.reserve(4);
    route.ends.reserve(4);
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at && !(end - at == 1 && path[at] == '.')) {
            route.names.emplace_back(path, at, end - at);
            route.ends.push_back(end);
        }
        at = end + 1;
    }
    return route;
}

// What a walk down a route is for.
enum class Walk {
    READ,   // missing levels end it; a level not to be trusted is noted and passed
    WRITE,  // missing levels are made (0700); a level not to be trusted ends it
    REMOVE, // missing levels end it; a level not to be trusted ends it
    DELETE, // missing levels end it; a level not to be trusted is passed
};

// An open directory, held for as long as anyone uses it.
using Handle = std::shared_ptr<Fd>;

Handle handle(Fd fd) { return std::make_shared<Fd>(std::move(fd)); }

// The directory that holds an entry, open, and the entry's name in it
// (which may go a few levels further down: "ab/cd…").
struct Leaf {
    Handle dir;
    std::string name;
    int fd() const { return dir->get(); }
};

// The cache directories that operations went through lately, held open
// (O_PATH, closed on exec), so that an operation need not open its cache
// directory anew: one look at the path tells whether it still names the
// directory held (an open directory's inode cannot be reused) and gives
// that directory's owner and mode. The list is only touched with the GIL
// held; whoever uses one of its directories holds it meanwhile, so it stays
// open for them even when the list lets it go.
struct HeldRoot {
    std::string path;
    Handle dir;
    dev_t dev;
    ino_t ino;
};
constexpr std::size_t HELD_ROOTS = 4;
std::vector<HeldRoot> *held_roots = new std::vector<HeldRoot>(); // never released

// The cache directory `path`, open, with what a look at `path` gave just
// now in `st`. Empty, with errno saying why, when `path` names no directory
// (ENOENT, ENOTDIR), one that is not to be reached (EACCES: a link of
// someone else's on the way, which the slower ways then report), or none
// that could be opened as the one looked at (EAGAIN). A directory is only
// held once it was opened as open_cache_directory opens it: a look that
// finds that same directory again finds one this process may use, however
// the path leads to it now. Needs the GIL.
Handle held_root(const std::string &path, struct stat &st) {
    if (::stat(path.c_str(), &st) != 0)
        return nullptr;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
    }
    for (const HeldRoot &held : *held_roots)
        if (held.path == path && held.dev == st.st_dev && held.ino == st.st_ino)
            return held.dir;
    Me me;
    Fd opened;
    Refusal refusal;
    std::string failed;
    int error = open_cache_directory(path, false, me, opened, refusal, failed);
    if (error) {
        errno = error == REFUSED ? EACCES : error;
        return nullptr;
    }
    struct stat now;
    if (::fstat(opened.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = EAGAIN;
        return nullptr;
    }
    Handle dir = handle(std::move(opened));
    auto same_path = [&](const HeldRoot &held) { return held.path == path; };
    auto it = std::find_if(held_roots->begin(), held_roots->end(), same_path);
    if (it != held_roots->end())
        held_roots->erase(it); // another directory by now
    else if (held_roots->size() >= HELD_ROOTS)
        held_roots->erase(held_roots->begin());
    held_roots->push_back({path, dir, st.st_dev, st.st_ino});
    return dir;
}

// Where a walk starts when the cache directory was found held already (see
// held_root): the directory, and its owner and mode.
struct Start {
    Handle dir;
    struct stat st;
};

// Walks `route` (for the entry at `path`) down to the directory that holds
// the entry, from `start` when it holds the cache directory, else from the
// cache directory opened now (by open_cache_directory). Gives 0 with `leaf`
// set; REFUSED with `refusal` set when a level is a symbolic link, the path
// to the cache directory holds a link of someone else's, or a level not to
// be trusted stops the walk; else an errno, with `failed` the path it concerns
// (ENOENT: a level is missing, or went away while a writer made the next
// one). A reader's walk goes on past a level not to be trusted with
// `refusal` set, so that a missing entry below it is still a plain miss.
// Needs no GIL.
int walk_down(const Route &route, const std::string &path, Walk walk, Me &me, Leaf &leaf,
              Refusal &refusal, std::string &failed, const Start *start = nullptr) {
    const char *consequence = walk == Walk::READ     ? "so no entry below it is read"
                              : walk == Walk::DELETE ? "so no entry below it is removed"
                                                     : "so no entry is written below it";
    auto level = [&](std::size_t i) {
        return i == 0 ? route.start : path.substr(0, route.ends[i - 1]);
    };
    // Judges level `i`, described by `st`: 0 or REFUSED.
    auto judge = [&](const struct stat &st, std::size_t i) {
        if (walk == Walk::DELETE)
            return 0;
        std::string reason = distrust(st, me);
        if (reason.empty())
            return 0;
        if (!refusal)
            refusal = refuse(level(i), "the cache directory", reason, consequence);
        return walk == Walk::READ ? 0 : REFUSED;
    };
    struct stat st;

    Handle dir;
    if (start && start->dir) {
        dir = start->dir;
        st = start->st;
    } else {
        Fd opened;
        if (int error = open_cache_directory(route.start, walk == Walk::WRITE, me, opened, refusal,
                                             failed))
            return error;
        if (::fstat(opened.get(), &st) != 0) {
            failed = route.start;
            return errno;
        }
        dir = handle(std::move(opened));
    }
    if (int verdict = judge(st, 0))
        return verdict;
    std::size_t last = route.names.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
        const char *name = route.names[i].c_str();
        int above = dir->get();
        Fd opened(::openat(above, name, DIRECTORY_HANDLE | O_NOFOLLOW));
        if (!opened && errno == ENOENT && walk == Walk::WRITE) {
            if (::mkdirat(above, name, 0700) != 0 && errno != EEXIST) {
                failed = level(i + 1);
                return errno; // ENOENT: the level above is gone
            }
            opened.reset(::openat(above, name, DIRECTORY_HANDLE | O_NOFOLLOW));
        }
        if (!opened) {
            int error = errno;
            if (error == ELOOP || (error == ENOTDIR && is_link_at(above, name))) {
                if (!refusal)
                    refusal = refuse(level(i + 1), "the cache directory", "a symbolic link",
                                     consequence);
                return REFUSED;
            }
            failed = level(i + 1);
            return error;
        }
        if (::fstat(opened.get(), &st) != 0) {
            failed = level(i + 1);
            return errno;
        }
        dir = handle(std::move(opened));
        if (int verdict = judge(st, i + 1))
            return verdict;
    }
    leaf.dir = std::move(dir);
    leaf.name = route.names[last];
    return 0;
}

// Writes header and body in a new file (0600) in the directory `leaf` and
// renames it over the entry. 0 or an errno (ENOENT: the directory, or the
// new file, went away meanwhile). Needs no GIL.
int write_in(const Leaf &leaf, const char *head, std::size_t head_size, const char *body,
             std::size_t body_size) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name(leaf.name, attempt);
        int fd = ::openat(leaf.fd(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR)
                continue;
            return errno;
        }
        int error = 0;
        bool written = write_all(fd, head, head_size, body, body_size, error);
        if (::close(fd) != 0 && written) {
            written = false;
            error = errno;
        }
        if (written && (error = install(leaf.fd(), temporary, leaf.name)) != 0)
            written = false;
        if (!written) {
            ::unlinkat(leaf.fd(), temporary.c_str(), 0);
            return error;
        }
        return 0;
    }
    return EEXIST;
}

// Writes header and body as the whole new content of the entry at `path`,
// reached by `route` (from `start` when it holds the cache directory);
// missing directories are made. When a directory on the way goes away
// meanwhile (a `clear`), it starts again, from the cache directory as its
// path names it then. 0, REFUSED with `refusal` set, or an errno with
// `failed` the path it concerns. Needs no GIL.
int store(const Route &route, const std::string &path, const Start &start, const char *head,
          std::size_t head_size, const char *body, std::size_t body_size, Refusal &refusal,
          std::string &failed) {
    if (route.names.empty()) {
        failed = path;
        return EISDIR;
    }
    int error = ENOENT;
    for (unsigned attempt = 0; attempt < 100 && error == ENOENT; ++attempt) {
        Me me;
        Leaf leaf;
        error = walk_down(route, path, Walk::WRITE, me, leaf, refusal, failed,
                          attempt == 0 ? &start : nullptr);
        if (error == 0 && (error = write_in(leaf, head, head_size, body, body_size)) != 0)
            failed = path;
    }
    return error;
}

// Removes the entry at `path`, reached by `route` (from `start` when it
// holds the cache directory), whatever it holds; nothing there is fine. 0,
// REFUSED or an errno, as `store` gives. Needs no GIL.
int remove_entry(const Route &route, const std::string &path, const Start &start,
                 Refusal &refusal, std::string &failed) {
    if (route.names.empty()) {
        failed = path;
        return EISDIR;
    }
    Me me;
    Leaf leaf;
    int error = walk_down(route, path, Walk::REMOVE, me, leaf, refusal, failed, &start);
    if (error == ENOENT || error == ENOTDIR)
        return 0;
    if (error)
        return error;
    if (::unlinkat(leaf.fd(), leaf.name.c_str(), 0) == 0 || errno == ENOENT)
        return 0;
    failed = path;
    return errno; // EISDIR: a directory stands there
}

// What `delete_file` gives when something other than a file stands at the
// entry's place (a directory): it stays.
constexpr int NOT_A_FILE = -2;

// Removes the file `leaf` names in its directory: a symbolic link there is
// refused (REFUSED, with `refusal` set for `path`), anything but a file
// stays (NOT_A_FILE); 0 when nothing is there afterwards, else an errno.
int remove_in(const Leaf &leaf, const std::string &path, Refusal &refusal) {
    struct stat st;
    if (::fstatat(leaf.fd(), leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode)) {
        refusal = refuse(path, "the cache entry", "a symbolic link", "so it is not removed");
        return REFUSED;
    }
    if (!S_ISREG(st.st_mode))
        return NOT_A_FILE;
    if (::unlinkat(leaf.fd(), leaf.name.c_str(), 0) == 0 || errno == ENOENT)
        return 0;
    return errno;
}

#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
// Opens `below`, a path relative to the open directory `dir`, with `flags`,
// refusing every symbolic link on the way and in its place (ELOOP). -1 with
// errno ENOSYS where the call cannot be used. Needs no GIL.
int open_below(int dir, const std::string &below, int flags) {
    static std::atomic<bool> works{true};
    if (!works) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how {};
    how.flags = (unsigned) (flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = (int) ::syscall(SYS_openat2, dir, below.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EINVAL || errno == E2BIG || errno == EPERM)) {
        works = false; // (EPERM: a filter that forbids the call)
        errno = ENOSYS;
    }
    return fd;
}
#endif

// Removes the cache file at `path`, reached by `route` (from `start` when it
// holds the cache directory) as a read reaches it: never through a symbolic
// link, but in directories that others may write to as well. Nothing there
// is fine. 0, NOT_A_FILE, REFUSED with `refusal` set (a link on the way, or
// in the entry's place), or an errno. Needs no GIL.
int delete_file(const Route &route, const std::string &path, const Start &start,
                Refusal &refusal) {
    if (route.names.empty())
        return NOT_A_FILE;
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    // The short way, from the held cache directory: the kernel walks down
    // refusing every link, so a miss is a plain miss in one call, and the
    // entry's directory is opened in one more. Anything unusual (a link
    // met) is left to the walk, which tells where it is.
    if (start.dir) {
        std::string below = route.names[0];
        for (std::size_t i = 1; i < route.names.size(); ++i)
            (below += '/') += route.names[i];
        Fd probe(open_below(start.dir->get(), below, O_PATH));
        if (!probe && (errno == ENOENT || errno == ENOTDIR))
            return 0;
        if (probe) {
            probe.reset();
            Leaf leaf;
            leaf.name = route.names.back();
            if (route.names.size() == 1) {
                leaf.dir = start.dir;
            } else {
                Fd dir(open_below(start.dir->get(), below.substr(0, below.rfind('/')),
                                  O_PATH | O_DIRECTORY));
                if (dir)
                    leaf.dir = handle(std::move(dir));
            }
            if (leaf.dir)
                return remove_in(leaf, path, refusal);
        }
    }
#endif
    Me me;
    Leaf leaf;
    std::string failed;
    int error = walk_down(route, path, Walk::DELETE, me, leaf, refusal, failed, &start);
    if (error == ENOENT || error == ENOTDIR)
        return 0;
    if (error)
        return error;
    return remove_in(leaf, path, refusal);
}

// ---------------------------------------------------------------------------
// The lock of a cache directory
// ---------------------------------------------------------------------------

namespace lock {

// Every lock file descriptor open in the process, so that a child made by
// `fork` closes its copies at once: a copy left open would keep the lock
// held after the parent let it go or died.
pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<int> *registry = new std::vector<int>(); // never released
unsigned long generation = 0; // counts the forks this process came through
// The lock files (device, inode) that threads of this process hold, once
// per thread; under `registry_mutex`.
std::vector<std::pair<dev_t, ino_t>> *held = new std::vector<std::pair<dev_t, ino_t>>(); // never released

void note_held(dev_t dev, ino_t ino) {
    pthread_mutex_lock(&registry_mutex);
    try {
        held->emplace_back(dev, ino);
    } catch (...) {
        pthread_mutex_unlock(&registry_mutex);
        throw;
    }
    pthread_mutex_unlock(&registry_mutex);
}

void note_let_go(dev_t dev, ino_t ino) {
    pthread_mutex_lock(&registry_mutex);
    auto it = std::find(held->begin(), held->end(), std::make_pair(dev, ino));
    if (it != held->end())
        held->erase(it);
    pthread_mutex_unlock(&registry_mutex);
}

// Whether a thread of this process holds the lock file `dev`/`ino`.
bool held_in_process(dev_t dev, ino_t ino) {
    pthread_mutex_lock(&registry_mutex);
    bool found = std::find(held->begin(), held->end(), std::make_pair(dev, ino)) != held->end();
    pthread_mutex_unlock(&registry_mutex);
    return found;
}

void enlist(int fd) {
    pthread_mutex_lock(&registry_mutex);
    try {
        registry->push_back(fd);
    } catch (...) {
        pthread_mutex_unlock(&registry_mutex);
        ::close(fd);
        throw;
    }
    pthread_mutex_unlock(&registry_mutex);
}

// Closes `fd` and forgets it; `unlock` first gives the lock up, which must
// not be done with a copy inherited from the parent.
void discard(int fd, bool unlock) {
    pthread_mutex_lock(&registry_mutex);
    for (auto it = registry->begin(); it != registry->end(); ++it)
        if (*it == fd) {
            registry->erase(it);
            break;
        }
    pthread_mutex_unlock(&registry_mutex);
    if (unlock)
        ::flock(fd, LOCK_UN);
    ::close(fd);
}

void before_fork() { pthread_mutex_lock(&registry_mutex); }
void after_fork_in_parent() { pthread_mutex_unlock(&registry_mutex); }
void after_fork_in_child() {
    for (int fd : *registry)
        ::close(fd);
    registry->clear();
    held->clear(); // the copies are closed: nobody here holds a lock
    ++generation;
    this_process = ::getpid();
    pthread_mutex_unlock(&registry_mutex);
}

// The locks the running thread holds: a lock file (by device and inode),
// its descriptor, how many times it was taken, and in which process (by
// fork generation).
struct Hold {
    dev_t dev;
    ino_t ino;
    int fd;
    unsigned depth;
    unsigned long generation;
};
thread_local std::vector<Hold> holds;

constexpr const char *LOCK_NAME = ".lock";

// How the lock file is found: in the cache directory as every operation
// but `clear` finds it (made when it is missing), or in the cache directory
// as `clear` opens it (never made), which `clear` then empties. Either way
// the cache directory is reached as reads and writes reach it: through the
// symbolic links that the configured path names, when they are this user's
// or root's.
enum class Root { USE, CLEAR };

// The cache directory `root`, open, as the lock is taken in it (made when
// missing with `make`). With `unlooked`, a directory held for `root` is
// taken without a look at the path: whoever takes the lock in it then
// tells by the path whether it is still the one there (see acquire).
// Empty when it is not there: with `make` only when it went away again at
// once (a `clear`), without it also when `root` names no directory. Needs
// the GIL.
Handle lock_directory(const std::string &root, bool make, bool unlooked) {
    if (unlooked)
        for (const HeldRoot &held : *held_roots)
            if (held.path == root)
                return held.dir;
    struct stat st;
    if (Handle held = held_root(root, st))
        return held;
    Me me;
    Fd opened;
    Refusal refusal;
    std::string failed;
    int error = open_cache_directory(root, make, me, opened, refusal, failed);
    if (error == REFUSED)
        raise_refusal(refusal);
    if (error == ENOENT || (!make && (error == ENOTDIR || error == ELOOP)))
        return nullptr;
    if (error)
        raise_os_error(error, failed);
    return handle(std::move(opened));
}

// Takes the lock of the cache directory `root` for the running thread,
// waiting for it without the GIL, and gives the lock file's identity in
// `dev` and `ino`; with Root::CLEAR it leaves the cache directory open in
// `dir`, and gives false when the directory is not there (any more). A lock
// file that belongs to someone else (or that others can write) is refused.
//
// A `clear` removes the lock file, and the directory, while others wait for
// the lock; they wake holding a file that is gone and take the lock again
// on the one that is there now, where whoever came meanwhile may be ahead
// of them. However often that happens, a waiter waits on: each time a
// `clear` has got through. Only a lock file found replaced while it is
// still there (which no `clear` does) counts towards giving up.
bool acquire(const std::string &root, Root how, Fd &dir, dev_t &dev, ino_t &ino) {
    const std::string path = root + "/" + LOCK_NAME;
    unsigned replaced = 0;
    for (bool again = false;; again = true) {
        if (again && PyErr_CheckSignals() != 0)
            throw nb::python_error(); // a long wait can still be broken off
        // (The lock file is found again by its path once it is locked, so a
        // first try may take the held directory without looking.)
        Handle found = lock_directory(root, how == Root::USE, how == Root::USE && !again);
        if (!found) {
            if (how == Root::CLEAR)
                return false;
            continue;
        }
        int at = found->get();
        const char *name = LOCK_NAME;
        if (how == Root::CLEAR) {
            dir.reset(::openat(found->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir) {
                int error = errno;
                if (error == EINTR)
                    continue;
                if (error == ENOENT || error == ENOTDIR || error == ELOOP)
                    return false;
                raise_os_error(error, root);
            }
            at = dir.get();
        }
        int fd = ::openat(at, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            int error = errno;
            if (error == EINTR || error == ENOENT) // (ENOENT: the directory went away, a `clear`)
                continue;
            raise_os_error(error, path);
        }
        enlist(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            discard(fd, false);
            raise_os_error(error, path);
        }
        Me me;
        std::string reason = S_ISREG(st.st_mode) ? distrust(st, me) : "not a regular file";
        if (!reason.empty()) {
            discard(fd, false);
            raise_refusal(refuse(path, "the cache lock file", reason, "so it is not used"));
        }
        dev = st.st_dev;
        ino = st.st_ino;
        for (Hold &hold : holds)
            if (hold.dev == dev && hold.ino == ino && hold.generation == generation) {
                ++hold.depth; // taken again by its holder
                discard(fd, false);
                return true;
            }
        // Once the interpreter finalises, a thread of this process that
        // holds the lock is stopped with it: it never lets go.
        if (kit::exit_gate::stopped_elsewhere() && held_in_process(dev, ino)) {
            discard(fd, false);
            kit::exit_gate::raise_held_by_stopped_thread("the cache directory's lock");
        }
        for (;;) {
            int locked, error;
            {
                // A thread that gets the lock only once the interpreter is
                // finalising lets go of it and parks (see `ReleasedLock`).
                kit::ReleasedLock unlocked;
                locked = ::flock(fd, LOCK_EX);
                error = errno;
                if (locked == 0 && !unlocked.returning())
                    ::flock(fd, LOCK_UN);
            }
            if (locked == 0)
                break;
            if (error == EINTR && PyErr_CheckSignals() == 0)
                continue;
            discard(fd, false);
            if (error == EINTR)
                throw nb::python_error(); // what a signal handler raised
            raise_os_error(error, path);
        }
        // A `clear` may have removed the file (and the directory) while this
        // waited for it; the lock counts only on the file that is there now,
        // at the path (the lock of a cache directory that was moved away is
        // no one's).
        struct stat there;
        const bool by_path = how == Root::USE;
        if (::fstatat(by_path ? AT_FDCWD : at, by_path ? path.c_str() : name, &there,
                      AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == dev && there.st_ino == ino) {
            try {
                holds.push_back({dev, ino, fd, 1, generation});
                note_held(dev, ino);
            } catch (...) {
                if (!holds.empty() && holds.back().fd == fd)
                    holds.pop_back();
                discard(fd, true);
                throw;
            }
            return true;
        }
        bool removed = ::fstat(fd, &there) == 0 && there.st_nlink == 0;
        discard(fd, true);
        if (!removed && ++replaced == 1000)
            raise_os_error(EAGAIN, path);
    }
}

// Gives up one taking of the lock file `dev`/`ino` by the running thread.
void release(dev_t dev, ino_t ino) {
    for (auto it = holds.rbegin(); it != holds.rend(); ++it) {
        if (it->dev != dev || it->ino != ino)
            continue;
        if (--it->depth == 0) {
            if (it->generation == generation) {
                note_let_go(dev, ino);
                discard(it->fd, true);
            }
            holds.erase(std::next(it).base());
        }
        return;
    }
}

// How many times the running thread holds the lock file `dev`/`ino` now.
unsigned depth(dev_t dev, ino_t ino) {
    for (const Hold &hold : holds)
        if (hold.dev == dev && hold.ino == ino && hold.generation == generation)
            return hold.depth;
    return 0;
}

} // namespace lock

// Holds the lock of a cache directory for as long as it lives, with the
// cache directory open.
class Exclusive {
public:
    explicit Exclusive(const std::string &root, lock::Root how = lock::Root::USE) {
        held_ = lock::acquire(root, how, dir_, dev_, ino_);
    }
    ~Exclusive() {
        if (held_)
            lock::release(dev_, ino_);
    }
    // False only for Root::CLEAR, when the directory is not there.
    bool held() const { return held_; }
    // The cache directory, open (Root::CLEAR only).
    int directory() const { return dir_.get(); }
    // Whether this is the running thread's only hold of the lock.
    bool outermost() const { return lock::depth(dev_, ino_) == 1; }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;

private:
    Fd dir_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool held_ = false;
};

// ---------------------------------------------------------------------------
// Reading entries
// ---------------------------------------------------------------------------

// One cache file as it was read.
struct Entry {
    std::uint32_t ttl = 0;
    double mtime = 0;
    struct stat identity {}; // tells this file from any written later at the same path
    nb::object content;      // bytes after the header
    Leaf where;              // the directory that holds it
};

// Whether `st` describes the file that was read as `entry` (an inode number
// can be reused once that file is gone, so its size and times count too; a
// rename changes the change time, so that one only counts before a rename).
bool same_file(const struct stat &st, const Entry &entry, bool renamed = false) {
    const struct stat &was = entry.identity;
    return st.st_dev == was.st_dev && st.st_ino == was.st_ino && st.st_size == was.st_size &&
           st.st_mtim.tv_sec == was.st_mtim.tv_sec && st.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
           (renamed ||
            (st.st_ctim.tv_sec == was.st_ctim.tv_sec && st.st_ctim.tv_nsec == was.st_ctim.tv_nsec));
}

enum class Read { MISSING, READ, REFUSED, UNSURE };

// Reads the open cache file `fd` (described by `st`) into `entry`: false
// when it is unreadable or shorter than the header.
bool read_content(int fd, const struct stat &st, Entry &entry) {
    Py_ssize_t size = st.st_size > (off_t) HEADER_SIZE ? (Py_ssize_t) (st.st_size - HEADER_SIZE) : 0;
    PyObject *content = PyBytes_FromStringAndSize(nullptr, size);
    if (!content)
        throw nb::python_error();
    nb::object owner = nb::steal(content);
    unsigned char head[HEADER_SIZE];
    std::size_t head_done = 0, body_done = 0;
    char *body = PyBytes_AS_STRING(content);
    while (head_done < HEADER_SIZE || body_done < (std::size_t) size) {
        struct iovec parts[2];
        int count = 0;
        if (head_done < HEADER_SIZE)
            parts[count++] = {head + head_done, HEADER_SIZE - head_done};
        if (body_done < (std::size_t) size)
            parts[count++] = {body + body_done, (std::size_t) size - body_done};
        ssize_t n = ::readv(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        std::size_t got = (std::size_t) n;
        std::size_t to_head = std::min(got, HEADER_SIZE - head_done);
        head_done += to_head;
        body_done += got - to_head;
    }
    if (head_done < HEADER_SIZE)
        return false;
    if (body_done < (std::size_t) size) {
        // The file became shorter while it was read.
        if (_PyBytes_Resize(&content, (Py_ssize_t) body_done) < 0) {
            owner.release();
            throw nb::python_error();
        }
        owner.release();
        owner = nb::steal(content);
    }
    entry.ttl = (std::uint32_t) head[0] | (std::uint32_t) head[1] << 8 |
                (std::uint32_t) head[2] << 16 | (std::uint32_t) head[3] << 24;
    entry.mtime = (double) st.st_mtim.tv_sec + (double) st.st_mtim.tv_nsec * 1e-9;
    entry.identity = st;
    entry.content = std::move(owner);
    return true;
}

#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
// The way down in one step: the kernel walks from the held cache directory
// `start` (see held_root) to the entry and refuses every symbolic link on the way (openat2 with
// RESOLVE_NO_SYMLINKS), and the levels are judged from the cache
// directory's handle, top down. Nobody else can rename anything inside a
// level that passes, so each level judged is the one the kernel went
// through. Gives MISSING or READ exactly where the walk would; UNSURE
// whenever anything is not plainly right (a link, a level or an entry not
// to be trusted, a kernel without openat2), for the walk to answer.
Read read_directly(const Route &route, const Start &start, Entry &entry) {
    static bool works = true; // (changed with the GIL held)
    if (!works || !start.dir)
        return Read::UNSURE;
    struct stat level = start.st;
    const Handle &root = start.dir;
    int dir = root->get();
    std::string below = route.names[0];
    for (std::size_t i = 1; i < route.names.size(); ++i)
        (below += '/') += route.names[i];
    struct open_how how {};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    Fd file((int) ::syscall(SYS_openat2, dir, below.c_str(), &how, sizeof how));
    if (!file) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return Read::MISSING;
        if (error == ENOSYS || error == EINVAL || error == E2BIG || error == EPERM)
            works = false; // (EPERM: a filter that forbids the call)
        return Read::UNSURE;
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0)
        return Read::UNSURE;
    if (!S_ISREG(st.st_mode))
        return Read::MISSING;
    Me me;
    if (!distrust(level, me).empty())
        return Read::UNSURE;
    std::size_t end = 0;
    for (std::size_t i = 0; i + 1 < route.names.size(); ++i) {
        end += route.names[i].size() + (i ? 1 : 0);
        std::string name(below, 0, end);
        if (::fstatat(dir, name.c_str(), &level, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(level.st_mode) || !distrust(level, me).empty())
            return Read::UNSURE;
    }
    if (!distrust(st, me).empty() || !read_content(file.get(), st, entry))
        return Read::UNSURE;
    entry.where = {root, std::move(below)};
    return Read::READ;
}
#else
Read read_directly(const Route &, const Start &, Entry &) { return Read::UNSURE; }
#endif

// Reads the cache file at `path` below the cache directory `root`: MISSING
// when it is absent, not a regular file, unreadable or shorter than the
// header; REFUSED, with `refusal` saying why and before anything is read,
// when the file or a directory above it is not to be trusted. The walk, when
// the short way is not sure, starts from the held cache directory too.
Read read_file(const std::string &root, const std::string &path, Entry &entry,
               Refusal &refusal) {
    Route route = route_to(root, path);
    if (route.names.empty())
        return Read::MISSING;
    Start start;
    start.dir = held_root(route.start, start.st);
    if (!start.dir && (errno == ENOENT || errno == ENOTDIR))
        return Read::MISSING;
    Read direct = read_directly(route, start, entry);
    if (direct != Read::UNSURE)
        return direct;
    Me me;
    Leaf leaf;
    std::string failed;
    int walked = walk_down(route, path, Walk::READ, me, leaf, refusal, failed, &start);
    if (walked == REFUSED)
        return Read::REFUSED;
    if (walked != 0) {
        refusal = {}; // a miss, below a directory not to be trusted or not
        return Read::MISSING;
    }
    Fd file(::openat(leaf.fd(), leaf.name.c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        if (errno == ELOOP) {
            if (!refusal)
                refusal = refuse(path, "the cache entry", "a symbolic link", "so it is not read");
            return Read::REFUSED;
        }
        refusal = {};
        return Read::MISSING;
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        refusal = {};
        return Read::MISSING;
    }
    if (refusal)
        return Read::REFUSED;
    std::string reason = distrust(st, me);
    if (!reason.empty()) {
        refusal = refuse(path, "the cache entry", reason, "so it is not read");
        return Read::REFUSED;
    }
    if (!read_content(file.get(), st, entry))
        return Read::MISSING;
    entry.where = std::move(leaf);
    return Read::READ;
}

// Removes the stale file that was read as `entry`, but never a newer entry
// that a writer has put in its place since. It holds the lock of the cache
// directory `root` meanwhile, so no `inc` (or other step that holds it) can
// replace the entry, or find it missing, while this looks and removes; a
// plain `set` still may: the file is first moved aside, and put back when
// it turns out to be another one.
void remove_stale(const std::string &root, const Entry &entry) {
    Exclusive hold(root);
    int dir = entry.where.fd();
    const char *name = entry.where.name.c_str();
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, entry))
        return;
    std::string aside = temporary_name(entry.where.name, 0) + ".stale";
    if (::renameat(dir, name, dir, aside.c_str()) != 0)
        return;
    if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !same_file(st, entry, true)) {
        // A writer replaced the entry in between: restore it, unless an even
        // newer one has arrived meanwhile.
        if (::linkat(dir, aside.c_str(), dir, name, 0) != 0 && errno != EEXIST)
            return; // leave it aside rather than lose it
    }
    ::unlinkat(dir, aside.c_str(), 0);
}

// `now - ttl > mtime`, with the interpreter's arithmetic when the clock does
// not give a float.
bool is_stale(const Entry &entry, nb::handle current) {
    if (PyFloat_CheckExact(current.ptr()))
        return PyFloat_AS_DOUBLE(current.ptr()) - (double) entry.ttl > entry.mtime;
    nb::object ttl = kit::owned(PyLong_FromUnsignedLong(entry.ttl));
    nb::object mtime = kit::owned(PyFloat_FromDouble(entry.mtime));
    nb::object age = kit::owned(PyNumber_Subtract(current.ptr(), ttl.ptr()));
    return kit::truth(kit::owned(PyObject_RichCompare(age.ptr(), mtime.ptr(), Py_GT)));
}

// ---------------------------------------------------------------------------
// Emptying a cache directory
// ---------------------------------------------------------------------------

// The cache directory as `clear` names it: without the separators and "."
// levels that may end its path ("/srv/cache/./" is "/srv/cache"), so that
// its last level is the directory itself.
std::string trimmed(std::string path) {
    for (;;) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (path.size() < 2 || path.compare(path.size() - 2, 2, "/.") != 0)
            return path;
        path.resize(path.size() - 2);
        if (path.empty())
            path = "/";
    }
}

// Removes everything in the open directory `dir` (named `where` in errors),
// at the top but its lock file, never through a symbolic link. What
// vanishes meanwhile is fine; a directory that someone fills again
// meanwhile stays, with what was put in it.
void empty_directory(int dir, const std::string &where, bool top) {
    kit::RecursionGuard guard(" while clearing a cache directory");
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        raise_os_error(errno, where);
    DIR *listing = ::fdopendir(copy);
    if (!listing) {
        int error = errno;
        ::close(copy);
        raise_os_error(error, where);
    }
    std::unique_ptr<DIR, int (*)(DIR *)> closing(listing, ::closedir);
    ::rewinddir(listing); // the copy shares its position with `dir`
    for (;;) {
        errno = 0;
        struct dirent *item = ::readdir(listing);
        if (!item) {
            if (errno)
                raise_os_error(errno, where);
            return;
        }
        const char *name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            (top && std::strcmp(name, lock::LOCK_NAME) == 0))
            continue;
        if (item->d_type != DT_DIR) {
            int error = ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
            if (error == 0 || error == ENOENT)
                continue;
            if (error != EISDIR && error != EPERM)
                raise_os_error(error, where + "/" + name);
        }
        Fd inner(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) {
            int error = errno;
            if (error == ENOTDIR) // replaced by a file or a link meanwhile
                error = ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
            if (error == 0 || error == ENOENT)
                continue;
            raise_os_error(error, where + "/" + name);
        }
        empty_directory(inner.get(), where + "/" + name, false);
        inner.reset();
        int error = ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
        if (error != 0 && error != ENOENT && error != ENOTEMPTY && error != EEXIST)
            raise_os_error(error, where + "/" + name);
    }
}

// Removes the cache directory `root`, open as `dir`, once it is empty: only
// when `root` still names that directory, and neither "/" nor a "." or
// ".." level. A directory that someone has filled again meanwhile stays.
void remove_directory(int dir, const std::string &root) {
    std::size_t slash = root.rfind('/');
    std::string last = slash == std::string::npos ? root : root.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return;
    struct stat mine, there;
    if (::fstat(dir, &mine) != 0 || ::lstat(root.c_str(), &there) != 0 ||
        mine.st_dev != there.st_dev || mine.st_ino != there.st_ino)
        return;
    if (::rmdir(root.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
        raise_os_error(errno, root);
}

// ---------------------------------------------------------------------------
// Keys and raw reads
// ---------------------------------------------------------------------------

// The cache directory as text: a path object gives its path, bytes are
// decoded as the file system encodes names; anything else is refused.
nb::object path_text(nb::handle path) {
    nb::object fs = kit::owned(PyOS_FSPath(path.ptr()));
    if (PyBytes_Check(fs.ptr()))
        return kit::owned(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.ptr()),
                                                           PyBytes_GET_SIZE(fs.ptr())));
    return fs;
}

std::string cache_root(nb::handle self) {
    return fs_path(path_text(cache::option_item(cache::options(self), KIT_NAME("path"))));
}

// The prefix level of `options` as text, or nothing when the prefix is
// empty (`Str.empty`). A prefix whose ".." levels climb above the level it
// starts at ("../outside", "x/../../outside") would put entries outside the
// cache directory, and raises ValueError.
nb::object prefix_level(nb::handle options) {
    nb::object prefix = cache::option_item(options, KIT_NAME("prefix"));
    if (kit::truth(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("empty"))(prefix)))
        return nb::object();
    nb::str text = cache::text_form(prefix);
    PyObject *t = text.ptr();
    const int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    auto dot = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i) == '.'; };
    Py_ssize_t depth = 0;
    for (Py_ssize_t at = 0; at <= n; ++at) {
        Py_ssize_t end = at;
        while (end < n && PyUnicode_READ(kind, data, end) != '/')
            ++end;
        if (end - at == 2 && dot(at) && dot(at + 1)) {
            if (--depth < 0) {
                PyErr_Format(PyExc_ValueError,
                             "the cache prefix %R leads out of the cache directory", t);
                throw nb::python_error();
            }
        } else if (end > at && !(end - at == 1 && dot(at))) {
            ++depth;
        }
        at = end;
    }
    return std::move(text);
}

nb::object get_cache_key(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    nb::object digest = kit::call_method(imported[KIT_NAME("Hash")], KIT_NAME("md5"), key);
    if (!PyUnicode_Check(digest.ptr()))
        kit::raise(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode",
                   Py_TYPE(digest.ptr())->tp_name);
    nb::object options = cache::options(self);
    nb::handle sep = KIT_NAME("/"); // os.sep: the files are handled with POSIX calls
    nb::list parts;
    parts.append(path_text(cache::option_item(options, KIT_NAME("path"))));
    nb::object prefix = prefix_level(options);
    if (prefix.is_valid())
        parts.append(prefix);
    if (kit::truth(cache::option_item(options, KIT_NAME("cache_subdir")))) {
        parts.append(kit::owned(PyUnicode_Substring(digest.ptr(), 0, 2)));
        parts.append(kit::owned(PyUnicode_Substring(digest.ptr(), 2, PY_SSIZE_T_MAX)));
    } else {
        parts.append(digest);
    }
    return kit::result_str(kit::owned(PyUnicode_Join(sep.ptr(), parts.ptr())));
}

nb::object full_key(nb::handle self, nb::handle key) {
    return own.call(self, GET_CACHE_KEY, get_cache_key, key);
}

// The live entry under `key` (false when there is none, or it cannot be
// read); a stale file met here is removed. An entry that is not to be
// trusted raises PermissionError.
bool read_live(nb::handle self, nb::handle key, Entry &entry) {
    nb::object fname = full_key(self, key);
    Refusal refusal;
    bool live = kit::catching(
        [&] {
            std::string path = fs_path(fname);
            std::string root = cache_root(self);
            if (read_file(root, path, entry, refusal) != Read::READ)
                return false;
            if (entry.ttl != 0 && is_stale(entry, now())) {
                remove_stale(root, entry);
                return false;
            }
            return true;
        },
        [](nb::python_error &) { return false; });
    if (refusal)
        raise_refusal(refusal);
    return live;
}

// The record of a raw read, taken from an overriding `getRaw` too; the TTL
// and the still pickled content.
bool raw_record(nb::handle self, nb::handle key, nb::object &content, nb::object &ttl) {
    if (own.is_own(self, GET_RAW)) {
        Entry entry;
        if (!read_live(self, key, entry))
            return false;
        content = std::move(entry.content);
        ttl = kit::owned(PyLong_FromUnsignedLong(entry.ttl));
        return true;
    }
    nb::object record = own.member(self, GET_RAW)(key);
    if (record.is_none())
        return false;
    content = record[KIT_NAME("content")];
    ttl = record[KIT_NAME("expire")];
    return true;
}

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// A path given as a path object or as bytes, as the text it names; any
// other value as it is.
nb::object as_text(nb::handle path) {
    PyObject *p = path.ptr();
    if (!PyUnicode_Check(p) &&
        (PyBytes_Check(p) || PyObject_HasAttrString((PyObject *) Py_TYPE(p), "__fspath__")))
        return path_text(path);
    return nb::borrow(path);
}

// The options are worked out on a copy and put in place only when all of
// them are good, so a constructor that fails leaves the shared options as
// they were.
void init(nb::handle self, nb::handle config) {
    nb::object options = cache::options(self);
    nb::object merged = kit::owned(PyDict_New());
    kit::check(PyDict_Update(merged.ptr(), options.ptr()));
    if (PyDict_Check(config.ptr()))
        kit::check(PyDict_Update(merged.ptr(), config.ptr()));
    nb::object env = imported[KIT_NAME("Env")];
    nb::object current = cache::option_get(merged, KIT_NAME("path"), nb::none());
    nb::object path = as_text(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("default"))(
        as_text(current), nb::getattr(env, KIT_NAME("CACHE_PATH"))));
    if (!kit::truth(nb::getattr(os_path(), KIT_NAME("isabs"))(path))) {
        nb::object runtime = as_text(nb::getattr(env, KIT_NAME("RUNTIME_PATH")));
        nb::object sep = nb::getattr(imported[KIT_NAME("os")], KIT_NAME("sep"));
        nb::object joined = kit::owned(PyNumber_Add(runtime.ptr(), sep.ptr()));
        path = kit::owned(PyNumber_Add(joined.ptr(), path.ptr()));
    }
    merged[KIT_NAME("path")] = path;
    prefix_level(merged); // (a prefix leading out of the cache directory is refused here)
    if (PyDict_Check(options.ptr()))
        kit::check(PyDict_Update(options.ptr(), merged.ptr()));
    else
        nb::getattr(options, KIT_NAME("update"))(merged);
}

nb::object get_raw(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    Entry entry;
    if (!read_live(self, key, entry))
        return nb::none();
    nb::dict record;
    record[KIT_NAME("content")] = entry.content;
    record[KIT_NAME("expire")] = kit::owned(PyLong_FromUnsignedLong(entry.ttl));
    return record;
}

nb::object get(nb::handle self, nb::handle key, nb::handle fallback) {
    kit::arg_str(key, "key");
    nb::object content, ttl;
    if (!raw_record(self, key, content, ttl))
        return nb::borrow(fallback);
    return nb::getattr(self, KIT_NAME("unserialize"))(content);
}

// The header for `ttl`: "<L" packed, by the `struct` module itself for
// anything but a plain integer in range (so its errors are the caller's).
nb::object pack_ttl(nb::handle ttl, unsigned char out[HEADER_SIZE]) {
    if (PyLong_CheckExact(ttl.ptr())) {
        int overflow = 0;
        long long t = PyLong_AsLongLongAndOverflow(ttl.ptr(), &overflow);
        if (!overflow && t >= 0 && t <= 0xFFFFFFFFLL) {
            for (std::size_t i = 0; i < HEADER_SIZE; ++i)
                out[i] = (unsigned char) ((unsigned long long) t >> (8 * i));
            return nb::none();
        }
        PyErr_Clear();
    }
    nb::object packed =
        nb::getattr(imported[KIT_NAME("struct")], KIT_NAME("pack"))(HEADER_FORMAT, ttl);
    if (!PyBytes_Check(packed.ptr()) || PyBytes_GET_SIZE(packed.ptr()) != (Py_ssize_t) HEADER_SIZE)
        kit::raise(PyExc_ValueError, "the TTL header must be %d bytes", (int) HEADER_SIZE);
    std::memcpy(out, PyBytes_AS_STRING(packed.ptr()), HEADER_SIZE);
    return packed;
}

// A buffer held for the duration of a write.
struct Buffer {
    Py_buffer view{};
    explicit Buffer(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0)
            throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

// Whether the TTL `ttl` is a negative integer: an entry that has expired
// before it is written.
bool already_expired(nb::handle ttl) {
    if (!PyLong_Check(ttl.ptr()))
        return false;
    int overflow = 0;
    long long t = PyLong_AsLongLongAndOverflow(ttl.ptr(), &overflow);
    if (t == -1 && PyErr_Occurred())
        throw nb::python_error();
    return overflow < 0 || (overflow == 0 && t < 0);
}

// Raises what `store` or `remove_entry` reported, if anything.
void raise_failure(int error, const Refusal &refusal, const std::string &failed) {
    if (error == REFUSED)
        raise_refusal(refusal);
    if (error)
        raise_os_error(error, failed);
}

nb::object set(nb::handle self, nb::handle key, nb::handle value, nb::handle expire) {
    nb::object given = nb::borrow(expire);
    if (given.is_none())
        given = cache::option_item(cache::options(self), KIT_NAME("expire"));
    nb::object ttl = expire_time(self, given);
    nb::object fname = full_key(self, key);
    std::string path = fs_path(fname);
    std::string root = cache_root(self);
    Refusal refusal;
    std::string failed;
    int error;
    if (already_expired(ttl)) {
        // Nothing is written: the entry would be stale at once, so what the
        // key held before goes.
        Route route = route_to(root, path);
        Start start;
        start.dir = held_root(route.start, start.st);
        {
            kit::ReleasedLock unlocked;
            error = remove_entry(route, path, start, refusal, failed);
        }
        raise_failure(error, refusal, failed);
        return nb::borrow(Py_True);
    }
    nb::object data = nb::getattr(self, KIT_NAME("serialize"))(value);
    unsigned char head[HEADER_SIZE];
    pack_ttl(ttl, head);
    Buffer body(data);
    Route route = route_to(root, path);
    Start start;
    start.dir = held_root(route.start, start.st);
    {
        kit::ReleasedLock unlocked;
        error = store(route, path, start, (const char *) head, HEADER_SIZE,
                      (const char *) body.view.buf, (std::size_t) body.view.len, refusal, failed);
    }
    raise_failure(error, refusal, failed);
    return nb::borrow(Py_True);
}

nb::object inc(nb::handle self, nb::handle key, nb::handle step) {
    kit::arg_str(key, "key");
    Exclusive hold(cache_root(self));
    nb::object content, ttl = nb::none(), value;
    if (raw_record(self, key, content, ttl)) {
        nb::object current = nb::getattr(self, KIT_NAME("unserialize"))(content);
        value = kit::owned(PyNumber_Add(current.ptr(), step.ptr()));
    } else {
        value = nb::borrow(step);
        ttl = nb::none();
    }
    return kit::truth(own.call(self, SET, set, key, value, ttl)) ? value : nb::borrow(Py_False);
}

nb::object dec(nb::handle self, nb::handle key, nb::handle step) {
    kit::arg_str(key, "key");
    nb::object negated = kit::owned(PyNumber_Negative(step.ptr()));
    return own.call(self, INC, inc, key, negated);
}

// Removes the file `fname` the way reads reach it: never through a symbolic
// link below the cache directory (PermissionError), and only a file.
nb::object unlink_file(nb::handle self, nb::handle fname) {
    std::string path, root;
    bool named = kit::catching(
        [&] {
            path = fs_path(fname);
            return true;
        },
        [](nb::python_error &) { return false; });
    if (!named)
        return nb::borrow(Py_False);
    kit::catching(
        [&] {
            root = cache_root(self);
            return 0;
        },
        [](nb::python_error &) { return 0; }); // then from the file's own directory
    Route route = route_to(root, path);
    Start start;
    if (!route.names.empty())
        start.dir = held_root(route.start, start.st);
    Refusal refusal;
    int error;
    {
        kit::ReleasedLock unlocked;
        error = delete_file(route, path, start, refusal);
    }
    if (error == REFUSED)
        raise_refusal(refusal);
    return nb::borrow(error == 0 ? Py_True : Py_False);
}

nb::object delete_(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    nb::object fname = full_key(self, key);
    return nb::getattr(self, KIT_NAME("unlink"))(fname);
}

// Removes the cache directory with everything in it, holding its lock
// meanwhile, so that no `inc` or `push` begun before writes its entry back
// afterwards, and none runs while this does. The lock file goes last, and
// only when this is the thread's only hold of the lock: no one else holds
// it then, and whoever waits for it finds it gone and takes the one made
// after. Whoever comes after may make the directory again at once; it is
// then theirs, and the removal of the directory itself gives way. The
// cache directory is opened with the lock, as reads and writes open it
// (through a symbolic link that the configured path names), and everything
// is removed from that handle down, never through a link. A cache
// directory named by a link is emptied; the link and the directory it
// leads to stay.
nb::object clear(nb::handle self) {
    Refusal refusal;
    nb::object cleared = kit::catching(
        [&] {
            std::string root = trimmed(cache_root(self));
            {
                // Missing, not a directory, or reached through a link of
                // someone else's (refused: PermissionError).
                Me me;
                Fd opened;
                std::string failed;
                if (open_cache_directory(root, false, me, opened, refusal, failed) != 0)
                    return nb::object(nb::borrow(Py_False));
            }
            Exclusive hold(root, lock::Root::CLEAR);
            if (!hold.held()) // removed by another `clear` while this waited
                return nb::object(nb::borrow(Py_True));
            empty_directory(hold.directory(), root, true);
            if (hold.outermost()) {
                int error = ::unlinkat(hold.directory(), lock::LOCK_NAME, 0) == 0 ? 0 : errno;
                if (error != 0 && error != ENOENT)
                    raise_os_error(error, root + "/" + lock::LOCK_NAME);
                remove_directory(hold.directory(), root);
            }
            return nb::object(nb::borrow(Py_True));
        },
        [](nb::python_error &) { return nb::object(nb::borrow(Py_False)); });
    if (refusal)
        raise_refusal(refusal);
    return cleared;
}

// Calls `fn(*args)` holding the lock of the cache directory and gives its
// result: the contract's `push` and `pull` and a tag set's `clear` run
// their steps through it.
nb::object locked(nb::handle self, nb::handle fn, nb::args args) {
    Exclusive hold(cache_root(self));
    return kit::owned(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

nb::object has(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    nb::object content, ttl;
    return nb::bool_(raw_record(self, key, content, ttl));
}

nb::object clear_tag(nb::handle self, nb::handle keys) {
    for (nb::handle fname : keys)
        nb::getattr(self, KIT_NAME("unlink"))(fname);
    return nb::none();
}

} // namespace

NB_MODULE(gostrel, m) {
    imported.bind(m);
    for (const char *name : {"os", "shutil", "struct", "time"})
        m.attr(name) = nb::module_::import_(name);
    nb::object base = kit::import_relative(m, ".lumbrisk").attr("CacheInterface");
    m.attr("CacheInterface") = base;
    nb::object helper = nb::module_::import_("Torvelo.helper");
    nb::object hash = helper.attr("Hash");
    m.attr("Hash") = hash;
    m.attr("Str") = helper.attr("Str");
    m.attr("Env") = helper.attr("Env");

    nb::dict options;
    options["expire"] = 0;
    options["cache_subdir"] = true;
    options["prefix"] = "";
    options["path"] = "";
    options["hash_type"] = hash.attr("md5");
    options["data_compress"] = false;
    options["tag_prefix"] = "tag:";
    options["serialize"] = nb::list();

    auto key = "key"_a.none();
    kit::Class cls(m, "FileDriver", nb::make_tuple(base), kit::abc_meta());
    cls.attr("options", options)
        .attr("_FileDriver__expireFMT", nb::str(HEADER_FORMAT))
        .method("__init__", init, "config"_a.none() = nb::none(),
                nb::sig("def __init__(self, config=None)"),
                "构造器\n"
                ":param config: 缓存设置（expire、cache_subdir、prefix、path、tag_prefix 等）")
        .method("getCacheKey", get_cache_key, key,
                nb::sig("def getCacheKey(self, key: str) -> str"),
                "取得变量的存储文件名\n"
                ":param key: 缓存变量名\n"
                ":return: str");
    cache::storage_operations(
        cls, {get_raw, get, set, inc, dec, delete_, clear, "def clear(self) -> bool", has})
        .method("clearTag", clear_tag, "keys"_a.none(),
                nb::sig("def clearTag(self, keys)"),
                "删除缓存标签\n"
                ":param keys: 缓存标识（文件路径）列表\n"
                ":return: None")
        .method("unlink", unlink_file, "fname"_a.none(),
                nb::sig("def unlink(self, fname) -> bool"),
                "判断文件是否存在后，删除\n"
                ":param fname: 文件路径\n"
                ":return: bool")
        .method("_locked", locked, "fn"_a.none(), "args"_a,
                nb::sig("def _locked(self, fn, *args)"),
                "持有缓存目录的锁调用 fn(*args)\n"
                ":param fn: 要调用的函数\n"
                ":param args: 它的参数\n"
                ":return: fn 的结果");
    own.remember(cls.finish(), OP_NAMES);
    pthread_atfork(lock::before_fork, lock::after_fork_in_parent, lock::after_fork_in_child);
}
