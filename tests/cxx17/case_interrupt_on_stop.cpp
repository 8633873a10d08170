// expect error: qen_kelvo::interrupt_on_stop needs C++20 (std::stop_token): compile with -std=c++20
#include <qen_kelvo/thread.hpp>

int main() {
    qen_kelvo::thread t;
    int token = 0;  // no std::stop_token in C++17: whatever the user holds
    qen_kelvo::interrupt_on_stop link(token, t);
}
