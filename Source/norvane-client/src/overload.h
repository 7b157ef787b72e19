// A visitor made of several lambdas, for std::visit.
#pragma once

namespace norvane {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace norvane
