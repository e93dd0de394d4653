// monitor_bench: whole-request cost of the event log pages against a floor.
//
// Workloads, each run as its own process the way a web server runs a CGI
// program (spawned, output read from a pipe, reaped), interleaved round by
// round so that a noisy machine hits all of them alike:
//   sort     LC_ALL=C sort -f of the 200,000 keyed lines of the event log
//            (the order the table needs, with nothing else done)
//   log      "/log" in table mode, all 200,000 lines: read from the manager
//            simulator, keyed, sorted, joined into conversations, rows, page
//   log-half "/log" limited to 100,000 lines (memory against line count)
//   history  "/history" over the same log: the 100,000 Receive and Deliver
//            lines, records, grouping, page
//
//   build/bench/monitor/monitor_bench [rounds]      (default 7)
//
// Prints median, minimum and maximum wall time, the median's ratio to the
// sort, and peak resident memory of each workload.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "frame/clock.h"
#include "monitor/log_entry.h"
#include "sim_process.h"

namespace {

constexpr int kConversations = 50000;  // four lines each: 200,000 lines

struct Run {
  double seconds;
  double cpu_seconds;  // user + system time of the process itself
  long max_rss_kib;
  size_t output_bytes;
};

// Spawns `argv` with exactly `env`, stdin from /dev/null, reads all of its
// output from a pipe and reaps it.
Run Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out[1], 1);
    close(out[0]);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  size_t bytes = 0;
  char buffer[65536];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) bytes += n;
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return {seconds, cpu, usage.ru_maxrss, bytes};
}

std::string Stamp(double day) {
  const frame::DateTimeParts p = frame::DecodeDateTime(day);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d:%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return out;
}

// A week of traffic: per conversation a connect, an SMTP reception, a STAT
// delivery seconds to hours later (or none: still waiting) and a release.
std::vector<std::string> EventLines(double now) {
  std::vector<std::string> lines;
  lines.reserve(kConversations * 4);
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  for (int i = 0; i < kConversations; ++i) {
    const double start = now - 7 + 7.0 * i / kConversations;
    const double delay = (next() % 4 == 0 ? next() % 300 * 60 : next() % 300) / 86400.0;
    const std::string conv = std::to_string(100000 + i);
    const std::string message = "Message: " + conv + ".msg [" + std::to_string(next() % 90000) +
                                "] FROM [sender" + std::to_string(i % 40) +
                                "@clinic.example] TO [recipient" + std::to_string(next() % 500) +
                                "@example.org] (\"Report " + conv + "\")";
    lines.push_back(Stamp(start) + ",SMTP,2," + conv + ",10.0.0." + std::to_string(i % 250) +
                    ",in,Connect from 10.0.0." + std::to_string(i % 250));
    lines.push_back(Stamp(start + 1e-5) + ",SMTP,16," + conv + ",,," + message);
    lines.push_back(Stamp(start + 1e-5 + delay) + ",STAT,8," + conv + ",,," + message);
    lines.push_back(Stamp(start + 2e-5 + delay) + ",SMTP,512," + conv + ",,,Release");
  }
  return lines;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const double now = frame::SystemClock().Now();
  const std::vector<std::string> events = EventLines(now);

  simtest::SimProcess sim;
  {
    std::ofstream log(sim.data().root() / "events.log", std::ios::binary);
    for (const auto& line : events) log << line << '\n';
  }
  if (!sim.Start()) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
    return 1;
  }
  cgitest::Installation install;
  install.WriteFile("_private/settings.inf",
                    "myip=127.0.0.1\r\nreceiveport=" + std::to_string(sim.receive_port()) +
                        "\r\nclientport=" + std::to_string(sim.client_port()) + "\r\n");
  const auto logon = install.Run({.path_info = "/DuzodorAraru",
                                  .body = "email=manager&passphrase=" +
                                          std::string(simtest::kManagerPassword)});
  const std::string location = logon.Header("Location");
  const std::string token = location.substr(location.find("security=") + 9);

  // The floor's input: the keyed lines, in log order.
  const std::string keyed_path = install.Path("keyed.txt");
  {
    const frame::FixedClock clock(now);
    monitor::TLogEntry keyer(clock);
    std::ofstream keyed(keyed_path, std::ios::binary);
    for (const auto& line : events) keyed << keyer.KeyedLine(line) << '\n';
  }

  auto cgi = [&](const std::string& path, const std::string& query) {
    return Spawn({install.Path("quorvel.cgi")},
                 {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "SCRIPT_NAME=/quorvel.cgi",
                  "PATH_INFO=" + path, "QUERY_STRING=" + query, "PATH=/usr/bin:/bin",
                  std::string("TZ=") + (getenv("TZ") ? getenv("TZ") : "")});
  };
  struct Workload {
    std::string name;
    std::function<Run()> run;
  };
  const std::vector<Workload> workloads = {
      {"sort -f", [&] { return Spawn({"/usr/bin/sort", "-f", keyed_path}, {"LC_ALL=C"}); }},
      {"/log 200k", [&] { return cgi("/log", "security=" + token); }},
      {"/log 100k", [&] { return cgi("/log", "maxsize=100000&security=" + token); }},
      {"/history 100k", [&] { return cgi("/history", "HistoryDays=8&security=" + token); }},
  };
  std::map<std::string, std::vector<double>> times, cpu;
  std::map<std::string, long> rss;
  std::map<std::string, size_t> bytes;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& w : workloads) {
      const Run r = w.run();
      times[w.name].push_back(r.seconds);
      cpu[w.name].push_back(r.cpu_seconds);
      rss[w.name] = std::max(rss[w.name], r.max_rss_kib);
      bytes[w.name] = r.output_bytes;
    }
  }
  const double floor = Median(times["sort -f"]);
  std::printf("%-14s %9s %9s %9s %8s %9s %10s %12s\n", "workload", "median s", "min s", "max s",
              "x sort", "cpu s", "peak KiB", "output B");
  for (const auto& w : workloads) {
    const auto& t = times[w.name];
    std::printf("%-14s %9.3f %9.3f %9.3f %8.2f %9.3f %10ld %12zu\n", w.name.c_str(), Median(t),
                *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()),
                Median(t) / floor, Median(cpu[w.name]), rss[w.name], bytes[w.name]);
  }
  std::printf("(%d rounds, %zu event-log lines; cpu: the process's own user + system time)\n",
              rounds, events.size());
  if (getenv("MONITOR_BENCH_HOLD")) {  // leave everything up for a profiler
    std::printf("cd %s && PATH_INFO=/log QUERY_STRING='security=%s' ./quorvel.cgi\n",
                install.folder().c_str(), token.c_str());
    std::fflush(stdout);
    pause();
  }
  return 0;
}
