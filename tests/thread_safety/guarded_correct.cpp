// A program that guards its fields with the library's mutexes and takes
// them the right way, through every lock type and the members themselves:
// clang++ -Wthread-safety -Werror compiles it without a word.
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/recursive_mutex.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/thread_safety.hpp>
#include <qen_kelvo/timed_mutex.hpp>

#include <chrono>

// Shows one mutex guarding one field through a scoped guard, a lock released early, a bare try and
// a helper that relies on its caller's hold. Clang's analysis checks at compile time that each
// access to the balance happens while that mutex is held.
class account {
public:
    void deposit(int amount) {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m);
        balance += amount;
    }

    int read() {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        const int value = balance;
        // The balance was copied while the lock was held, so only the local copy is used from here
        // on.
        lock.unlock();
        return value;
    }

    bool try_deposit(int amount) {
        if (!m.try_lock()) return false;
        balance += amount;
        m.unlock();
        return true;
    }

    // The caller must already hold m; this method takes no lock itself, so add_twice can call it
    // twice under a single hold.
    void add_locked(int amount) QEN_KELVO_REQUIRES(m) { balance += amount; }

    void add_twice(int amount) {
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        add_locked(amount);
        add_locked(amount);
    }

private:
    qen_kelvo::mutex m;
    int balance QEN_KELVO_GUARDED_BY(m) = 0;
};

// Each of the four mutexes guards its own field, so holding one gives no right to touch another's
// value.
class table {
public:
    int get() {
        qen_kelvo::shared_lock<qen_kelvo::shared_mutex> lock(m);
        return value;
    }
    void set(int v) {
        qen_kelvo::unique_lock<qen_kelvo::shared_mutex> lock(m);
        value = v;
    }
    int get_direct() {
        m.lock_shared();
        const int v = value;
        m.unlock_shared();
        return v;
    }
    bool set_for(int v) {
        if (!t.try_lock_for(std::chrono::milliseconds(1))) return false;
        timed_value = v;
        t.unlock();
        return true;
    }
    int get_timed_shared() {
        // A timeout returns -1 without reading the field or unlocking, since no shared hold was
        // gained.
        if (!st.try_lock_shared_for(std::chrono::milliseconds(1))) return -1;
        const int v = shared_timed_value;
        st.unlock_shared();
        return v;
    }
    void set_recursive(int v) {
        qen_kelvo::lock_guard<qen_kelvo::recursive_mutex> outer(r);
        recursive_value = v;
    }

private:
    qen_kelvo::shared_mutex m;
    int value QEN_KELVO_GUARDED_BY(m) = 0;
    qen_kelvo::timed_mutex t;
    int timed_value QEN_KELVO_GUARDED_BY(t) = 0;
    qen_kelvo::shared_timed_mutex st;
    int shared_timed_value QEN_KELVO_GUARDED_BY(st) = 0;
    qen_kelvo::recursive_mutex r;
    int recursive_value QEN_KELVO_GUARDED_BY(r) = 0;
};

// Relocking through both lock types, and trying through a deferred one:
// the lock types' own steps that take and give back a hold are analysed as
// they are instantiated here.
class relocks {
public:
    int shared_relock() {
        qen_kelvo::shared_lock<qen_kelvo::shared_timed_mutex> lock(m);
        const int v = value;
        lock.unlock();
        // Another thread may write between the unlock and this lock, so value is read again and
        // may differ from v.
        lock.lock();
        return v + value;
    }
    void exclusive_tries(int v) {
        qen_kelvo::unique_lock<qen_kelvo::shared_timed_mutex> lock(m, std::defer_lock);
        if (lock.try_lock_until(std::chrono::steady_clock::now())) {
            value = v;
            lock.unlock();
        }
        // The lock owns nothing here on either path: the try failed, or its hold was given back
        // above.
        lock.lock();
        value = v;
    }

private:
    qen_kelvo::shared_timed_mutex m;
    int value QEN_KELVO_GUARDED_BY(m) = 0;
};

int main() {
    relocks r;
    r.exclusive_tries(1);
    (void)r.shared_relock();
    account a;
    a.deposit(1);
    a.add_twice(2);
    (void)a.try_deposit(3);
    table t;
    t.set(1);
    (void)t.set_for(2);
    t.set_recursive(3);
    // Uncontended, the balance is 1 + 2 + 2 + 3 = 8 and the sum 8 + 1 + 1 + 0 = 10, so the program
    // returns 0.
    return a.read() + t.get() + t.get_direct() + t.get_timed_shared() == 0 ? 1 : 0;
}
