// Shared pieces of the firmware-write tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/serial_port.hpp"
#include "https_server.hpp"
#include "update/fw_flash.hpp"

namespace tamso::test {

// Replaces the serial-port list for the life of the object.
class ScopedPorts {
public:
    explicit ScopedPorts(PortLister lister) { set_port_lister(std::move(lister)); }
    ~ScopedPorts() { set_port_lister({}); }
    ScopedPorts(const ScopedPorts&) = delete;
    ScopedPorts& operator=(const ScopedPorts&) = delete;
};

// Collects what a write says, from whichever thread says it.
class SaidLines {
public:
    fw_flash::Say say() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text = "") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a file, without their line feeds.
inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The FlashError of `f` as (message, written), or a note that it threw none.
template <class F>
std::pair<std::string, bool> flash_error_of(F&& f) {
    try {
        f();
    } catch (const FlashError& e) {
        return {e.what(), e.written};
    }
    return {"<no FlashError>", false};
}

}  // namespace tamso::test
