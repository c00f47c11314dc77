#pragma once
// Starting the daemon's processes for the rukd benchmarks, quiet so logging does not weigh on the figures.
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

inline pid_t spawn(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TANSY_LOG_LEVEL", "E", 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}
