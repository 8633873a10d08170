// The current-thread registry's internal entry points.
#ifndef QEN_KELVO_SRC_THREAD_REGISTRY_HPP
#define QEN_KELVO_SRC_THREAD_REGISTRY_HPP

extern "C" {
// The thread-end drain of a record: exit callbacks newest first, then
// storage cleanups in ascending key order, repeated until none are left;
// then the record's reference to itself is released. The key's destructor,
// and called directly by the entry routine of library-started threads.
void tls_destructor(void* data);
}

#endif
