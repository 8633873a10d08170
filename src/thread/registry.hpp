// The current-thread registry's internal entry points.
#ifndef QEN_KELVO_SRC_THREAD_REGISTRY_HPP
#define QEN_KELVO_SRC_THREAD_REGISTRY_HPP

namespace qen_kelvo {
namespace detail {

// The thread-end drain of a record (a thread_data_base*, or null: nothing
// to do), the same on every kind of thread: with the record current and
// interruption disabled, exit callbacks newest first, then storage cleanups
// in ascending key order, repeated while work is left (a bounded number of
// passes); then the thread has no current record and the record's reference
// to itself is released. Run by the key's destructor, and directly by the
// entry routine of library-started threads.
void drain_thread_exit_work(void* data);

}  // namespace detail
}  // namespace qen_kelvo

#endif
