// expect error: qen_kelvo::this_thread::get_stop_token needs C++20 (std::stop_token): compile with -std=c++20
#include <qen_kelvo/thread.hpp>

int main() {
    auto token = qen_kelvo::this_thread::get_stop_token();
    (void)token;
}
