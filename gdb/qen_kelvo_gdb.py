# The qen_kelvo extension of gdb: pretty printers for the library's types
# and the command `qen-kelvo threads`, which says what each thread of a live
# process or a core file is doing, from the library's own records, with the
# checked mode on or off.
#
# Loading it:
#   - installed, gdb's auto-load finds it for the installed shared object
#     (<datadir>/gdb/auto-load/<libdir>/libqen_kelvo_thread.so.<version>-gdb.py,
#     which gdb reads under its own data directory for /usr, and under
#     `add-auto-load-scripts-directory <prefix>/share/gdb/auto-load` for a
#     private prefix; auto-load's safe-path must allow it);
#   - from a source tree:  (gdb) source <source-dir>/gdb/qen_kelvo_gdb.py
#
# What it reads, and how it fails soft: every field is looked up by name in
# the debug information of the program and of libqen_kelvo_thread, and a
# field that is missing (no debug information, a layout of another release)
# leaves its part of the output out or shows "?" instead of stopping. With
# no debug information for the library, the threads command still names
# each thread and finds mutex, condition, sleep and join waits from the
# stacks' function names.
#
# The sources of each line of `qen-kelvo threads`:
#   - the thread's name and native id: gdb's thread list; in a core file,
#     where the kernel's names are not kept, the name the library stored in
#     the record of a thread it started with a name;
#   - what it waits on: the library's per-thread wait records (the ones that
#     diagnostics::thread_report() reads: condition, sleep, join, and in
#     checked mode mutex and pool waits), written in every mode; and for a
#     mutex wait with the checks off, the frame of the mutex's lock() on the
#     thread's stack;
#   - who holds a mutex: the native mutex's owner field (the kernel thread
#     id that glibc keeps in a locked pthread mutex), or a read-write lock's
#     writer.

import re

import gdb
import gdb.printing

# ---- reading fields softly ------------------------------------------------------


def _field(value, *names):
    """The first of `names` that `value` (a struct, or a pointer to one) has,
    searched through its base classes too; None when none is there."""
    if value is None:
        return None
    try:
        if value.type.strip_typedefs().code == gdb.TYPE_CODE_PTR:
            if int(value) == 0:
                return None
            value = value.dereference()
    except gdb.error:
        return None
    for name in names:
        try:
            return value[name]
        except (gdb.error, KeyError, RuntimeError):
            pass
    try:
        fields = value.type.strip_typedefs().fields()
    except (gdb.error, TypeError):
        return None
    for f in fields:
        if f.is_base_class:
            found = _field(value[f], *names)
            if found is not None:
                return found
    return None


def _int(value, default=None):
    """An integer from a plain value or a std::atomic of one."""
    if value is None:
        return default
    for path in ((), ("_M_i",), ("_M_b", "_M_p"), ("_M_base", "_M_i")):
        v = value
        try:
            for p in path:
                v = v[p]
            return int(v)
        except (gdb.error, TypeError, RuntimeError):
            continue
    return default


def _pointer(value):
    """The raw pointer a std::shared_ptr, weak_ptr or plain pointer holds."""
    if value is None:
        return None
    try:
        if value.type.strip_typedefs().code == gdb.TYPE_CODE_PTR:
            return value if int(value) != 0 else None
    except gdb.error:
        return None
    p = _field(value, "_M_ptr")
    if p is None:
        return None
    try:
        return p if int(p) != 0 else None
    except gdb.error:
        return None


def _string(value):
    try:
        return value.string()
    except (gdb.error, UnicodeDecodeError, AttributeError):
        return None


def _hex(address):
    return "0x%x" % address


# ---- the process's threads ----------------------------------------------------------


class _Threads:
    """gdb's threads of the selected inferior: by native id, by pthread_t."""

    def __init__(self):
        self.by_tid = {}
        self.by_handle = {}
        self.records = {}  # native id -> the library's record, where known
        try:
            threads = gdb.selected_inferior().threads()
        except gdb.error:
            threads = ()
        for t in threads:
            tid = t.ptid[1]
            self.by_tid[tid] = t
            try:
                handle = int.from_bytes(t.handle(), "little")
                self.by_handle[handle] = t
            except (gdb.error, AttributeError, TypeError):
                pass

    def name(self, tid, record=None):
        t = self.by_tid.get(tid)
        name = t.name if t is not None else None
        if not name:
            record = record if record is not None else self.records.get(tid)
            if record is not None:
                name = _record_name(record)
        return name if name else "?"

    def text(self, tid, record=None):
        return 'thread "%s" (native id %d)' % (self.name(tid, record), tid)

    def tid_of_pthread(self, pthread):
        t = self.by_handle.get(pthread)
        return t.ptid[1] if t is not None else None


def _record_name(record):
    """The name stored in the record of a thread the library started with a
    name (its body is a named_body), through the record's dynamic type."""
    try:
        full = record.dereference().cast(record.dereference().dynamic_type)
        body = _field(full, "body_")
        if body is None:
            return None
        head = _field(body, "_M_head_impl")
        name = _field(head, "name")
        if name is None:
            # The tuple's first element sits in a base class of std::tuple.
            for f in body.type.strip_typedefs().fields():
                if f.is_base_class:
                    head = _field(body[f], "_M_head_impl")
                    name = _field(head, "name")
                    if name is not None:
                        break
        return _string(name) if name is not None else None
    except (gdb.error, RuntimeError, AttributeError):
        return None


def _record_tid(record, threads):
    native = _field(record, "native_thread")
    if native is None:
        return None
    try:
        return threads.tid_of_pthread(int(native))
    except gdb.error:
        return None


# ---- native mutexes -----------------------------------------------------------------


def _native_mutex(value):
    """The pthread_mutex_t or pthread_rwlock_t inside a library mutex (or
    the native one itself)."""
    try:
        t = value.type.strip_typedefs()
        if t.code == gdb.TYPE_CODE_PTR:
            t = t.target().strip_typedefs()
        if t.name in ("pthread_mutex_t",) or str(t) in ("pthread_mutex_t", "union pthread_mutex_t"):
            return value, "mutex"
        if t.name in ("pthread_rwlock_t",) or str(t) in ("pthread_rwlock_t", "union pthread_rwlock_t"):
            return value, "rwlock"
    except gdb.error:
        pass
    m = _field(value, "native_mutex")
    if m is not None:
        return m, "mutex"
    rw = _field(value, "rw")
    if rw is not None:
        native = _field(rw, "native")
        if native is not None:
            return native, "rwlock"
    return None, None


def _mutex_state(value):
    """(locked, owner native id or None, readers or None), or None unread."""
    native, kind = _native_mutex(value)
    if native is None:
        return None
    data = _field(native, "__data")
    if data is None:
        return None
    if kind == "mutex":
        lock = _int(_field(data, "__lock"), 0)
        owner = _int(_field(data, "__owner"), 0)
        return (lock != 0 or owner != 0, owner or None, None)
    writer = _int(_field(data, "__cur_writer"), 0)
    readers = _int(_field(data, "__readers"), 0) >> 3  # glibc keeps flags in the low 3 bits
    return (writer != 0 or readers != 0, writer or None, readers)


def _mutex_text(value, threads):
    state = _mutex_state(value)
    if state is None:
        return "?"
    locked, owner, readers = state
    if not locked:
        return "unlocked"
    if owner:
        return "locked by " + threads.text(owner)
    if readers:
        return "locked shared by %d reader%s" % (readers, "" if readers == 1 else "s")
    return "locked"


# ---- pretty printers -------------------------------------------------------------------


class _Printer:
    def __init__(self, value):
        self.value = value

    def display_hint(self):
        return None


class MutexPrinter(_Printer):
    def to_string(self):
        return "%s %s" % (self.value.type.strip_typedefs().name, _mutex_text(self.value, _Threads()))


class ConditionPrinter(_Printer):
    def to_string(self):
        count = _int(_field(self.value, "waiters_inside"))
        if count is None:
            return "qen_kelvo::condition_variable (waiters unknown)"
        count &= 0x7FFFFFFF  # the high bit marks a destructor waiting for the count
        return "qen_kelvo::condition_variable with %d waiter%s" % (count, "" if count == 1 else "s")


class ThreadPrinter(_Printer):
    def to_string(self):
        record = _pointer(_field(self.value, "thread_info"))
        if record is None:
            return "qen_kelvo::thread (not a thread)"
        threads = _Threads()
        tid = _record_tid(record, threads)
        name = threads.name(tid, record) if tid else (_record_name(record) or "?")
        parts = ['qen_kelvo::thread "%s"' % name]
        parts.append("native id %d" % tid if tid else "native id ? (ended)")
        # joinable() is true while the handle holds a record.
        parts.append("joinable")
        finished = _int(_field(record, "finished"))
        if finished is not None:
            parts.append("finished" if finished else "running")
        return ", ".join(parts)


def _future_text(value, kind):
    state = _pointer(_field(value, "state_"))
    if state is None:
        return "%s empty" % kind
    ready = _int(_field(state, "ready"))
    if ready is None:
        return "%s (state unknown)" % kind
    if not ready:
        return "%s waiting" % kind
    exception = _field(state, "exception")
    if exception is not None and _int(_field(exception, "_M_exception_object"), 0):
        return "%s exception" % kind
    result = _field(state, "result")
    stored = _field(result, "value") if result is not None else None
    if stored is not None:
        try:
            payload = _field(stored, "_M_payload")
            inner = _field(payload, "_M_payload")
            v = _field(inner, "_M_value")
            if v is not None:
                return "%s value %s" % (kind, v.format_string())
        except gdb.error:
            pass
    return "%s value" % kind


class FuturePrinter(_Printer):
    def to_string(self):
        return _future_text(self.value, "qen_kelvo::future")


class SharedFuturePrinter(_Printer):
    def to_string(self):
        return _future_text(self.value, "qen_kelvo::shared_future")


def _deque_size(deque):
    impl = _field(deque, "_M_impl")
    start, finish = _field(impl, "_M_start"), _field(impl, "_M_finish")
    if start is None or finish is None:
        return None
    try:
        element = start["_M_cur"].type.target()
        size = element.sizeof
        per_node = 512 // size if size < 512 else 1
        nodes = int(finish["_M_node"] - start["_M_node"])
        return (per_node * (nodes - 1) + int(finish["_M_cur"] - finish["_M_first"]) +
                int(start["_M_last"] - start["_M_cur"]))
    except gdb.error:
        return None


def _vector_size(vector):
    impl = _field(vector, "_M_impl")
    try:
        return int(impl["_M_finish"] - impl["_M_start"])
    except (gdb.error, TypeError):
        return None


class PoolPrinter(_Printer):
    def to_string(self):
        core = _pointer(_field(self.value, "core_"))
        if core is None:
            return "qen_kelvo::thread_pool (shut down or moved from)"
        parts = []
        options = _field(core, "options")
        name = _field(options, "name") if options is not None else None
        text = None
        if name is not None:
            try:
                text = name.format_string().strip('"')
            except gdb.error:
                text = None
        head = 'qen_kelvo::thread_pool "%s"' % text if text is not None else "qen_kelvo::thread_pool"
        # The workers' records (one per worker); older layouts kept the
        # workers' handles in a vector named "workers".
        workers = _vector_size(_field(core, "worker_records"))
        if workers is None:
            workers = _vector_size(_field(core, "workers"))
        queued = _int(_field(core, "queued_"))
        if queued is None:
            queued = _deque_size(_field(core, "queue_"))
        running = _int(_field(core, "running_"))
        for n, what in ((workers, "worker"), (queued, "queued"), (running, "running")):
            if n is None:
                parts.append("? " + (what + "s" if what == "worker" else what))
            elif what == "worker":
                parts.append("%d worker%s" % (n, "" if n == 1 else "s"))
            else:
                parts.append("%d %s" % (n, what))
        if _int(_field(core, "closed_")):
            parts.append("closed")
        return head + ": " + ", ".join(parts)


def _printers():
    pp = gdb.printing.RegexpCollectionPrettyPrinter("qen_kelvo")
    pp.add_printer("mutex", r"^qen_kelvo::(mutex|timed_mutex|recursive_mutex|recursive_timed_mutex|"
                   r"shared_mutex|shared_timed_mutex)$", MutexPrinter)
    pp.add_printer("condition_variable", r"^qen_kelvo::condition_variable$", ConditionPrinter)
    pp.add_printer("thread", r"^qen_kelvo::thread$", ThreadPrinter)
    pp.add_printer("future", r"^qen_kelvo::future<.*>$", FuturePrinter)
    pp.add_printer("shared_future", r"^qen_kelvo::shared_future<.*>$", SharedFuturePrinter)
    pp.add_printer("thread_pool", r"^qen_kelvo::thread_pool$", PoolPrinter)
    return pp


# ---- what each thread does -------------------------------------------------------------

# The kinds of the library's wait records (diagnostics_engine.hpp).
_RUNNING, _CONDITION, _SLEEPING, _JOINING, _MUTEX = 0, 1, 2, 3, 4

_STATE_LIST = "'qen_kelvo::detail::diag::(anonymous namespace)::first_state'"


def _wait_records():
    """{native id: record} from the library's per-thread wait records; empty
    when the library's debug information is not there."""
    try:
        s = gdb.parse_and_eval(_STATE_LIST)
    except gdb.error:
        return {}
    records, seen = {}, set()
    while s is not None:
        try:
            if int(s) == 0 or int(s) in seen:
                break
            seen.add(int(s))
            state = s.dereference()
        except gdb.error:
            break
        tid = _int(_field(state, "tid"))
        if tid:
            records[tid] = state
        s = _field(state, "next")
    return records


def _time_text(ns):
    import datetime
    try:
        t = datetime.datetime.fromtimestamp(ns // 1000000000, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return "%d ns after the epoch" % ns
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % (ns % 1000000000)


_LOCK_FRAME = re.compile(r"^qen_kelvo::(detail::)?[\w:<>, ]*mutex[\w:<>, ]*::lock(_shared)?(\(|$)")


def _this(frame):
    """The frame's `this`, or None where it is not there or optimised out."""
    try:
        this = frame.read_var("this")
        if this.is_optimized_out or int(this) == 0:
            return None
        return this
    except (gdb.error, ValueError, RuntimeError):
        return None


def _stack_wait(thread):
    """What the thread's stack says it waits on, for the waits the records
    do not show: (kind, object value or None)."""
    try:
        thread.switch()
        frame = gdb.newest_frame()
    except gdb.error:
        return None
    depth = 0
    saw_mutex_call = False
    native = None  # the native call's own argument, where the C library's debug information has it
    while frame is not None and depth < 64:
        try:
            name = frame.name() or ""
        except gdb.error:
            name = ""
        if name.startswith(("__pthread_mutex_lock", "pthread_mutex_lock", "___pthread_mutex_lock",
                            "__GI___pthread_mutex_lock", "pthread_rwlock_wrlock", "pthread_rwlock_rdlock",
                            "__pthread_rwlock_wrlock", "__pthread_rwlock_rdlock")):
            saw_mutex_call = True
            for argument in ("mutex", "rwlock"):
                try:
                    v = frame.read_var(argument)
                    if not v.is_optimized_out and int(v) != 0:
                        native = v
                        break
                except (gdb.error, ValueError, RuntimeError):
                    pass
        elif _LOCK_FRAME.match(name) and (saw_mutex_call or depth > 0):
            this = _this(frame)
            return (_MUTEX, this if this is not None else native)
        elif name.startswith("qen_kelvo::") and "condition_variable" in name and "::wait" in name:
            return (_CONDITION, _this(frame))
        elif name.startswith("qen_kelvo::this_thread::") and "sleep" in name:
            return (_SLEEPING, None)
        elif name.startswith("qen_kelvo::thread::") and "join" in name:
            this = _this(frame)
            if this is not None:
                return (_JOINING, this)
        try:
            frame = frame.older()
        except gdb.error:
            frame = None
        depth += 1
    # A native lock called from the library's code (or a lock that its
    # caller's optimiser inlined away): the native mutex's address is the
    # library mutex's, its first member.
    if native is not None:
        return (_MUTEX, native)
    return None


def _describe(tid, record, threads, gdb_thread):
    """The state text of one thread, as diagnostics::thread_report() words it."""
    kind = _int(_field(record, "wait_kind"), _RUNNING) if record is not None else _RUNNING
    obj = _int(_field(record, "wait_object"), 0) if record is not None else 0
    stack = _stack_wait(gdb_thread) if gdb_thread is not None else None
    if kind == _RUNNING and stack is not None:
        kind = stack[0]
    if kind == _MUTEX:
        mutex = stack[1] if stack is not None and stack[0] == _MUTEX else None
        if mutex is None and obj:
            try:
                mutex = gdb.Value(obj).cast(gdb.lookup_type("qen_kelvo::mutex").pointer())
            except gdb.error:
                mutex = None
        if mutex is None:
            return "waiting for a mutex"
        text = "waiting for mutex %s" % _hex(int(mutex))
        state = _mutex_state(mutex)
        if state is not None and state[0]:
            if state[1]:
                text += ", held by " + threads.text(state[1])
            elif state[2]:
                text += ", held shared by %d reader%s" % (state[2], "" if state[2] == 1 else "s")
        return text
    if kind == _CONDITION:
        if not obj and stack is not None and stack[1] is not None:
            obj = int(stack[1])
        return "waiting on condition %s" % _hex(obj) if obj else "waiting on a condition"
    if kind == _SLEEPING:
        until = _int(_field(record, "wait_until"), 0) if record is not None else 0
        return "sleeping until " + _time_text(until) if until else "sleeping"
    if kind == _JOINING:
        target = None
        if record is not None:
            # The join's wait record names the joined thread's record; the
            # checked mode's join registration too.
            for address in (obj, _int(_field(record, "joining"), 0)):
                if address and target is None:
                    try:
                        target = gdb.Value(address).cast(
                            gdb.lookup_type("qen_kelvo::detail::thread_data_base").pointer())
                    except gdb.error:
                        target = None
        target_tid = _record_tid(target, threads) if target is not None else None
        if target_tid is None and stack is not None and stack[1] is not None:
            joined = _pointer(_field(stack[1], "thread_info"))
            target_tid = _record_tid(joined, threads) if joined is not None else None
            target = joined
        if target_tid:
            return "joining " + threads.text(target_tid, target)
        return "joining a thread that has ended" if target is not None else "joining a thread"
    return "running"


class ThreadsCommand(gdb.Command):
    """Print what each thread does, from qen_kelvo's own records.

Usage: qen-kelvo threads

For each thread of the process (or core file): its name, native id and
what it is doing: running, waiting on a condition, sleeping until a time,
joining a thread, or waiting for a mutex and which thread holds it (read
from the native mutex), with the checked mode on or off."""

    def __init__(self):
        super().__init__("qen-kelvo threads", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        threads = _Threads()
        records = _wait_records()
        for tid, state in records.items():
            lib_record = _pointer(_field(state, "record"))
            if lib_record is not None:
                threads.records[tid] = lib_record
        if not records:
            print("(no wait records of the library readable: no debug information for "
                  "libqen_kelvo_thread, or no thread has waited yet; stacks only)")
        try:
            selected = gdb.selected_thread()
        except gdb.error:
            selected = None
        try:
            for tid in sorted(threads.by_tid):
                t = threads.by_tid[tid]
                record = records.get(tid)
                lib_record = _pointer(_field(record, "record")) if record is not None else None
                print("%s: %s" % (threads.text(tid, lib_record), _describe(tid, record, threads, t)))
        finally:
            if selected is not None:
                try:
                    selected.switch()
                except gdb.error:
                    pass


class PrefixCommand(gdb.Command):
    """Commands of the qen_kelvo thread library's gdb extension."""

    def __init__(self):
        super().__init__("qen-kelvo", gdb.COMMAND_STATUS, gdb.COMPLETE_COMMAND, True)


_registered_commands = False


def register(objfile=None):
    """Adds the printers (to `objfile`, or for every object when None) and,
    once per gdb session, the qen-kelvo commands."""
    global _registered_commands
    gdb.printing.register_pretty_printer(objfile, _printers(), replace=True)
    if not _registered_commands:
        PrefixCommand()
        ThreadsCommand()
        _registered_commands = True


if __name__ == "__main__":
    register(None)
