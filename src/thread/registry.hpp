// The current-thread registry's internal entry points.
#ifndef QEN_KELVO_SRC_THREAD_REGISTRY_HPP
#define QEN_KELVO_SRC_THREAD_REGISTRY_HPP

extern "C" {
// The thread-end drain of a record, the same on every kind of thread: with
// the record current and interruption disabled, exit callbacks newest first,
// then storage cleanups in ascending key order, repeated while work is left
// (a bounded number of passes); then the thread has no current record and
// the record's reference to itself is released. The key's destructor, and
// called directly by the entry routine of library-started threads.
void tls_destructor(void* data);
}

#endif
