// <Orvanel.h> in its default mode, from C++, for every function of the list
// in Orvanel_api.h: the wrapper has the type the header gives the function,
// and it forwards its arguments, in order, and its result to the C-callable
// registered under its own name, looking that up only once.
//
// This file must not see the internal headers: here the names belong to the
// header's static wrappers, not to the library's functions.
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include <Orvanel.h>

#include "r_harness.h"

#define ORVANEL_FN(name, ret, params, args)                                \
  static_assert(std::is_same_v<decltype(&name), Orvanel_##name##_t *>,    \
                #name ": wrapper and function type disagree");
#include <Orvanel_api.h>

namespace {

// One tag per function, so that functions of the same type get stand-ins of
// their own.
#define ORVANEL_FN(name, ret, params, args) struct name##Tag;
#include <Orvanel_api.h>

// Values that differ from one argument position to the next, so that any two
// arguments swapped on the way are told apart. Pointers point into `slots`
// and are never dereferenced.
alignas(16) unsigned char slots[64][16];
constexpr int kResultSlot = 63;

template <typename T>
T distinct(int position) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(&slots[position][0]);
  else
    return static_cast<T>(1000 + position);
}

template <typename Function>
struct Signature;

template <typename Result_, typename... Args>
struct Signature<Result_(Args...)> {
  using Result = Result_;
  using Arguments = std::tuple<Args...>;

  static Arguments distinctArguments() {
    return distinctArguments(std::index_sequence_for<Args...>{});
  }

 private:
  template <std::size_t... Position>
  static Arguments distinctArguments(std::index_sequence<Position...>) {
    return Arguments(distinct<Args>(static_cast<int>(Position))...);
  }
};

// A C-callable stand-in (the package itself is not loaded in this process)
// that records what reaches it.
template <typename Tag, typename Function>
struct StandIn;

template <typename Tag, typename Result, typename... Args>
struct StandIn<Tag, Result(Args...)> {
  static inline std::tuple<Args...> seen{};
  static inline int calls = 0;

  static Result call(Args... args) {
    seen = std::make_tuple(args...);
    ++calls;
    if constexpr (!std::is_void_v<Result>) return distinct<Result>(kResultSlot);
  }
};

template <typename Tag>
struct LaterTag;

template <typename Function>
void registerAs(const char *name, Function *fun) {
  R_RegisterCCallable("Orvanel", name,
                      reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(fun)));
}

template <typename Tag, typename Function>
void expectForwardsToItsCallableOnce(const char *name, Function *wrapper) {
  using Result = typename Signature<Function>::Result;
  using First = StandIn<Tag, Function>;
  using Later = StandIn<LaterTag<Tag>, Function>;
  const auto args = Signature<Function>::distinctArguments();
  registerAs(name, &First::call);
  for (int call = 1; call <= 2; ++call) {
    if constexpr (std::is_void_v<Result>)
      std::apply(wrapper, args);
    else
      EXPECT_EQ(std::apply(wrapper, args), distinct<Result>(kResultSlot)) << "result";
    EXPECT_EQ(First::calls, call);
    EXPECT_TRUE(First::seen == args) << "arguments do not arrive as passed";
    // A later registration under the same name does not reach a wrapper that
    // has already resolved its pointer.
    registerAs(name, &Later::call);
  }
  EXPECT_EQ(Later::calls, 0);
}

TEST(PublicHeader, EveryWrapperForwardsToItsCallableAndLooksItUpOnce) {
#define ORVANEL_FN(name, ret, params, args)                   \
  {                                                           \
    SCOPED_TRACE(#name);                                      \
    expectForwardsToItsCallableOnce<name##Tag>(#name, &name); \
  }
#include <Orvanel_api.h>
}

}  // namespace
