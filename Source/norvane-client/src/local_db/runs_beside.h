// Work over the rows of a large table split into runs done side by side, for the steps an opening
// waits for whose time goes mostly to waiting on memory (ids looked up along another table).
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace norvane::local_db {

// How many rows ahead a run along a table asks for the memory of the ids it will read.
inline constexpr std::size_t kIdsAhead = 8;

// Calls `work(from, to)` for runs of rows [0, rows) that together cover each row once: one run up to
// kRowsPerRun rows, up to kMostRuns runs beyond, all but the first on threads of their own. A run whose
// thread can't start is done here; the first exception any run throws is thrown once all have ended.
template <class Work>
void in_runs_beside(std::size_t rows, Work&& work) {
  constexpr std::size_t kRowsPerRun = 16384;
  constexpr std::size_t kMostRuns = 4;
  const std::size_t runs = std::clamp<std::size_t>(rows / kRowsPerRun, 1, kMostRuns);
  auto first_row = [&](std::size_t run) { return rows * run / runs; };
  std::vector<std::exception_ptr> failed(runs);
  std::size_t here = runs;  // the runs from here on are done on this thread
  {
    std::vector<std::jthread> beside;
    for (std::size_t run = 1; run < runs; ++run) {
      try {
        beside.emplace_back([&, run] {
          try {
            work(first_row(run), first_row(run + 1));
          } catch (...) {
            failed[run] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {  // no thread: done here
        here = run;
        break;
      }
    }
    try {
      work(std::size_t{0}, first_row(1));
      if (here < runs) work(first_row(here), rows);
    } catch (...) {
      failed[0] = std::current_exception();
    }
  }  // the runs beside end here
  for (const auto& failure : failed)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace norvane::local_db
