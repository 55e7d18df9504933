// Fixture for the simulated switch's own tests: a fresh device root per test,
// the clock pinned so that time moves only when a test moves it, and readers
// for the files the simulator writes.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/platform.h"
#include "sim/sim.h"

class SimTest : public ::testing::Test {
   protected:
    static constexpr int64_t kPinned = 1704462310;  // Jan 05 2024 13:45:10 UTC

    void SetUp() override
    {
        char tmpl[] = "/tmp/tarq-sim-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("TARQ_ROOT", root.c_str(), 1);
        unsetenv("TARQ_SIM_JOURNAL");
        deviceInit();
        // Pin the clock and restart so that boot, links and learning start at kPinned.
        sim::updateModel([](sim::State& s) {
            s.clockPinned = kPinned;
            sim::restartDevice(s);
        });
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::current_path("/tmp", ec);
        std::filesystem::remove_all(root, ec);
    }

    void advance(int64_t seconds)
    {
        sim::updateModel([seconds](sim::State& s) { s.clockPinned += seconds; });
    }

    std::string file(const std::string& relative) const
    {
        std::ifstream in(root + "/" + relative, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::vector<std::string> lines(const std::string& relative) const
    {
        std::vector<std::string> out;
        std::istringstream in(file(relative));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // Replaces a file the way a script should: a temporary file and a rename.
    void replaceFile(const std::string& relative, const std::string& text) const
    {
        std::string path = root + "/" + relative;
        std::ofstream(path + ".new", std::ios::binary) << text;
        std::filesystem::rename(path + ".new", path);
    }

    std::vector<std::string> systemLog() const { return lines("var/log/ram.log"); }
    std::vector<std::string> journal() const { return lines("sim/calls.jsonl"); }

    std::string root;
};
