// Programs that touch a guarded field without its lock, one chosen by
// QK_RACE: clang++ -Wthread-safety -Werror must refuse each, with the
// warning that names the field and the mutex.
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/thread_safety.hpp>

struct account {
    qen_kelvo::mutex m;
    int balance QEN_KELVO_GUARDED_BY(m) = 0;
    qen_kelvo::shared_mutex s;
    int shared_value QEN_KELVO_GUARDED_BY(s) = 0;
};

int race(account& a) {
#if QK_RACE == 1
    return a.balance;  // read without the lock
#elif QK_RACE == 2
    { qen_kelvo::lock_guard<qen_kelvo::mutex> guard(a.m); }
    a.balance = 1;  // written after the guard has gone
    return 0;
#elif QK_RACE == 3
    qen_kelvo::shared_lock<qen_kelvo::shared_mutex> lock(a.s);
    a.shared_value = 1;  // written under a shared hold
    return 0;
#elif QK_RACE == 4
    qen_kelvo::unique_lock<qen_kelvo::mutex> lock(a.m);
    lock.unlock();
    return a.balance;  // read after the unlock
#elif QK_RACE == 5
    qen_kelvo::shared_lock<qen_kelvo::shared_mutex> lock(a.s);
    lock.unlock();
    lock.lock();
    a.shared_value = 1;  // written under a shared hold taken again
    return 0;
#endif
}

int main() {
    account a;
    return race(a);
}
