#pragma once
// A callable passed down a call and not kept: a pointer to it and one plain function that calls
// it. Unlike std::function it owns nothing, so it allocates, copies and destroys nothing, and a
// lambda costs no manager of its own. The callable must outlive every call through it, so it is
// for parameters only.

#include <memory>
#include <type_traits>
#include <utility>

namespace updater {

template <typename Signature> class FunctionRef;

template <typename Result, typename... Arguments> class FunctionRef<Result(Arguments...)> {
  public:
    // A plain function, kept as its own pointer.
    FunctionRef(Result (*function)(Arguments...)) // NOLINT: converts as std::function does
        : call_([](Target target, Arguments... arguments) -> Result {
              return target.function(std::forward<Arguments>(arguments)...);
          }) {
        target_.function = function;
    }
    template <typename Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
             !std::is_function_v<std::remove_reference_t<Callable>> &&
             std::is_invocable_r_v<Result, Callable&, Arguments...>)
        FunctionRef(Callable&& callable) // NOLINT: converts as std::function does
        : call_([](Target target, Arguments... arguments) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(target.object))(
                  std::forward<Arguments>(arguments)...);
          }) {
        target_.object = const_cast<void*>(static_cast<const void*>(std::addressof(callable)));
    }

    Result operator()(Arguments... arguments) const {
        return call_(target_, std::forward<Arguments>(arguments)...);
    }

  private:
    union Target {
        void* object;
        Result (*function)(Arguments...);
    };
    Target target_;
    Result (*call_)(Target, Arguments...);
};

} // namespace updater
