// Stand-in for the phone's external tools ("/system/bin/disp_util", halvbox): linked under the
// tool's name below "<root>/system/bin/", it appends its arguments to "<root>/data/<name>.log"
// and follows the first rule of "<root>/data/<name>.script" whose pattern matches them.
//   ARGS-GLOB => ACTION; ACTION; ...
// ARGS-GLOB is matched (fnmatch) against the arguments joined by single spaces. Actions:
//   print TEXT        one output line
//   write PATH TEXT   TEXT and a newline into PATH under the root (the directory must exist)
//   exit N            exit status (default 0)
//   signal N          ends by that signal
// Without a matching rule it prints "Error: no rule for <args>" and exits 1.
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r"), z = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, z - a + 1);
}

std::vector<std::string> splitActions(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        size_t q = s.find("; ", p);
        out.push_back(trim(s.substr(p, q == std::string::npos ? std::string::npos : q - p)));
        if (q == std::string::npos) return out;
        p = q + 2;
    }
}

}  // namespace

const char kUsage[] =
    "usage: ln -s $(command -v rukd-fake-tool) ROOT/system/bin/NAME; ROOT/system/bin/NAME ARGS...\n"
    "Stands in for the phone's external tool NAME under the device root ROOT: appends ARGS to\n"
    "ROOT/data/NAME.log and follows the first rule of ROOT/data/NAME.script that matches them,\n"
    "one rule a line:  ARGS-GLOB => ACTION; ACTION; ...\n"
    "  print TEXT        one output line\n"
    "  write PATH TEXT   TEXT and a newline into PATH under ROOT (the directory must exist)\n"
    "  exit N            exit status (default 0)\n"
    "  signal N          ends by that signal\n"
    "Without a matching rule it prints \"Error: no rule for ARGS\" and exits 1.\n";

// Why the script gives no rule at all, or empty when it can be read.
std::string scriptProblem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "no script " + path;
    if (S_ISDIR(st.st_mode)) return "the script " + path + " is a directory";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read the script " + path;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return "the script " + path + " is empty";
    for (char c : text)
        if (c == '\0') return "the script " + path + " is not a text file";
    return "";
}

int main(int argc, char** argv) {
    std::string self = argv[0];
    size_t at = self.rfind("/system/bin/");
    std::string name = self.substr(self.rfind('/') + 1);
    // Run under its own name, or from anywhere but a device root's /system/bin, it is not
    // standing in for anything: it must not write its log into this host's own /data.
    if (at == std::string::npos || name == "rukd-fake-tool") {
        bool help = argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"));
        fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    std::string root = self.substr(0, at);
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    mkdir((root + "/data").c_str(), 0755);
    if (FILE* f = fopen((root + "/data/" + name + ".log").c_str(), "ae")) {
        fprintf(f, "%s\n", args.c_str());
        fclose(f);
    }
    std::string scriptPath = root + "/data/" + name + ".script";
    std::string problem = scriptProblem(scriptPath);
    if (!problem.empty()) fprintf(stderr, "%s: %s\n", name.c_str(), problem.c_str());
    std::ifstream script(scriptPath);
    for (std::string line; std::getline(script, line);) {
        if (trim(line).empty() || trim(line)[0] == '#') continue;
        size_t arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;
        std::string glob = trim(line.substr(0, arrow));
        if (fnmatch(glob.c_str(), args.c_str(), 0) != 0) continue;
        int status = 0;
        for (const std::string& a : splitActions(line.substr(arrow + 4))) {
            std::string verb = a.substr(0, a.find(' ')), rest = a.find(' ') == std::string::npos ? "" : a.substr(a.find(' ') + 1);
            if (verb == "print") {
                printf("%s\n", rest.c_str());
            } else if (verb == "write") {
                size_t sp = rest.find(' ');
                std::string path = rest.substr(0, sp), text = sp == std::string::npos ? "" : rest.substr(sp + 1);
                if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) continue;
                if (FILE* f = fopen((root + path).c_str(), "we")) {
                    fprintf(f, "%s\n", text.c_str());
                    fclose(f);
                }
            } else if (verb == "exit") {
                status = atoi(rest.c_str());
            } else if (verb == "signal") {
                fflush(stdout);
                signal(atoi(rest.c_str()), SIG_DFL);
                raise(atoi(rest.c_str()));
            }
        }
        fflush(stdout);
        return status;
    }
    printf("Error: no rule for %s\n", args.c_str());
    return 1;
}
