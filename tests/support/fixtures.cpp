#include "support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace test_support {

fs::path fixture(const std::string& name) {
    fs::path dir = KELVORO_FIXTURE_DIR;
    fs::path target = dir / name;
    if (fs::exists(target)) return target;
    fs::create_directories(dir);
    auto ext = fs::path(name).extension().string();
    fs::path temp = dir / (".tmp-" + std::to_string(getpid()) + "-" + name);
    // The maker runs with the system's search path even when a test has emptied PATH.
    std::string cmd = std::string("PATH=/usr/local/bin:/usr/bin:/bin /bin/bash '") + KELVORO_MAKE_FIXTURE + "' '" +
                      name + "' '" + temp.string() + "'";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(temp)) {
        fs::remove(temp);
        throw std::runtime_error("could not generate fixture " + name);
    }
    fs::rename(temp, target);
    return target;
}

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "kelvoro-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<int> child_pids() {
    std::vector<int> pids;
    // Children of every thread of this process.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto n = e.path().filename().string();
        if (!n.empty() && n[0] == '.') names.push_back(n);
    }
    return names;
}

}  // namespace test_support
