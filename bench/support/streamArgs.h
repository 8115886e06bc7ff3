// The command line of the stream benchmark tools that read from the peer:
//
//   <tool> --port N --topic T [--seconds S] [--warm W] [flags...]
//
// where a flag is one of the tool's own switches without a value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace vn_bench {

struct StreamArgs {
  int port = 0;
  std::string topic;
  double seconds = 3;
  double warm = 1;
  std::set<std::string> flags;  // the switches given
};

// Fills `out` from argv; false (with a usage line on stderr naming `tool`
// and its `switches`) when the line is not one.
inline bool parseStreamArgs(int argc, char **argv, const char *tool,
                            const std::set<std::string> &switches, StreamArgs &out) {
  auto usage = [&](const std::string &why) {
    std::string line;
    for (const std::string &s : switches) line += " [" + s + "]";
    fprintf(stderr, "%s: %s\nusage: %s --port N --topic T [--seconds S] [--warm W]%s\n", tool,
            why.c_str(), tool, line.c_str());
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (switches.count(a)) {
      out.flags.insert(a);
      continue;
    }
    if (i + 1 >= argc) return usage("no value for " + a);
    std::string v = argv[++i];
    if (a == "--port") out.port = atoi(v.c_str());
    else if (a == "--topic") out.topic = v;
    else if (a == "--seconds") out.seconds = atof(v.c_str());
    else if (a == "--warm") out.warm = atof(v.c_str());
    else return usage("unknown option " + a);
  }
  if (!out.port || out.topic.empty()) return usage("--port and --topic are needed");
  return true;
}

}  // namespace vn_bench
