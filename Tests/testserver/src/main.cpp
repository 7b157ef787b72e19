// norvane-testserver --data DIR [--tls-cert F --tls-key F] [--storage-tls-cert F --storage-tls-key F]
//                    [--setup-code C] [--http-port N] [--https-port N] [--storage-port N] [--storage-https-port N]
//                    [--chunk-writes cached|direct] [--until-stdin-ends]
// Prints one JSON line with its addresses when ready, then serves until SIGTERM or SIGINT, or with
// --until-stdin-ends until its standard input ends too (a harness holds the other end of a pipe, so a
// test program that crashes takes its server with it).
#include "server.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

int usage(const char* message) {
  std::fprintf(stderr,
               "norvane-testserver: %s\n"
               "usage: norvane-testserver --data DIR [--tls-cert FILE --tls-key FILE]\n"
               "       [--storage-tls-cert FILE --storage-tls-key FILE] [--setup-code CODE] [--http-port N]\n"
               "       [--https-port N] [--storage-port N] [--storage-https-port N]\n"
               "       [--chunk-writes cached|direct] [--until-stdin-ends]\n",
               message);
  return 2;
}

// The command line of a process, its arguments joined by spaces; "?" once it has ended.
std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text.empty() ? "?" : text;
}

// How many pools of memory the request threads share.
constexpr int kMemoryPools = 4;

}  // namespace

int main(int argc, char** argv) {
  // The request threads share a few pools of memory: with one each (the C library's default, up to
  // eight per processor), every thread kept what its largest request took, and with a large project
  // each changing request's walk over the state takes tens of megabytes, so the server grew by
  // gigabytes over a long run.
  mallopt(M_ARENA_MAX, kMemoryPools);
  testserver::Config config;
  bool until_stdin_ends = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--until-stdin-ends") {
      until_stdin_ends = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    auto port = [&](int& out) {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || v < 0 || v > 65535) return false;
      out = static_cast<int>(v);
      return true;
    };
    bool ok = true;
    if (arg == "--data")
      config.data_dir = value;
    else if (arg == "--tls-cert")
      config.tls_cert = value;
    else if (arg == "--tls-key")
      config.tls_key = value;
    else if (arg == "--storage-tls-cert")
      config.storage_tls_cert = value;
    else if (arg == "--storage-tls-key")
      config.storage_tls_key = value;
    else if (arg == "--setup-code")
      config.setup_code = value;
    else if (arg == "--http-port")
      ok = port(config.http_port);
    else if (arg == "--https-port")
      ok = port(config.https_port);
    else if (arg == "--storage-port")
      ok = port(config.storage_port);
    else if (arg == "--storage-https-port")
      ok = port(config.storage_tls_port);
    else if (arg == "--chunk-writes" && (value == "cached" || value == "direct"))
      config.direct_chunk_writes = value == "direct";
    else if (arg == "--chunk-writes")
      return usage(("--chunk-writes is cached or direct, not " + value).c_str());
    else
      return usage(("unknown option " + arg).c_str());
    if (!ok) return usage(("not a port: " + value).c_str());
  }
  if (config.data_dir.empty()) return usage("--data DIR is required");
  if (config.tls_cert.empty() != config.tls_key.empty()) return usage("--tls-cert and --tls-key go together");
  if (config.storage_tls_cert.empty() != config.storage_tls_key.empty())
    return usage("--storage-tls-cert and --storage-tls-key go together");
  if (!config.storage_tls_cert.empty() && config.tls_cert.empty()) return usage("--storage-tls-cert needs --tls-cert");

  // Signals are taken by sigwaitinfo below; every thread started from here inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  testserver::Server server(config);
  if (auto err = server.start()) {
    std::fprintf(stderr, "norvane-testserver: %s\n", err->c_str());
    return 1;
  }
  std::thread serving([&] { server.run(); });
  std::cout << server.address_text() << std::endl;
  if (until_stdin_ends) {
    // The end of the input is told to the wait below as a signal of this process's own.
    std::thread([] {
      char buffer[256];
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }

  siginfo_t info{};
  while (sigwaitinfo(&signals, &info) < 0) {}
  // A stop from another process than the one that started this server says so: a test killing a
  // process by a number that now belongs to this server shows up in the log instead of as a test
  // whose server stopped answering.
  if (info.si_code == SI_USER && info.si_pid == ::getpid()) {
    std::fprintf(stderr, "norvane-testserver: stopping: the input of the process that started it has ended\n");
  } else if (info.si_code == SI_USER && info.si_pid != ::getppid()) {
    std::fprintf(stderr,
                 "norvane-testserver: stopping on signal %d sent by process %d (%s), not by the one that started it\n",
                 info.si_signo, static_cast<int>(info.si_pid), command_of(info.si_pid).c_str());
  }
  server.stop();
  serving.join();
  return 0;
}
