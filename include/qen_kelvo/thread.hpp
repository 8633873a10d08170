// qen_kelvo/thread.hpp
//
// The whole public interface of the qen_kelvo thread library.
#ifndef QEN_KELVO_THREAD_HPP
#define QEN_KELVO_THREAD_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/future_error.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/once.hpp>
#include <qen_kelvo/system/error_code.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_exit.hpp>
#include <qen_kelvo/thread_handle.hpp>
#include <qen_kelvo/thread_id.hpp>
#include <qen_kelvo/tss.hpp>
// The locking toolbox.
#include <qen_kelvo/condition_variable_any.hpp>
#include <qen_kelvo/recursive_mutex.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/timed_mutex.hpp>
// Coordination.
#include <qen_kelvo/latch.hpp>
#include <qen_kelvo/barrier.hpp>
#include <qen_kelvo/semaphore.hpp>
#include <qen_kelvo/async.hpp>
#include <qen_kelvo/thread_name.hpp>
#include <qen_kelvo/stop_token.hpp>
// Structured threads.
#include <qen_kelvo/thread_group.hpp>
#include <qen_kelvo/thread_pool.hpp>
#include <qen_kelvo/task_group.hpp>
#include <qen_kelvo/parallel_for.hpp>
#include <qen_kelvo/thread_scope.hpp>
// Composing futures.
#include <qen_kelvo/future_compose.hpp>

#endif
