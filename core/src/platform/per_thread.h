#pragma once
// One object of a type per thread, made on its first use on that thread and
// destroyed when the thread ends: the scratch space (parsers, buffers) that a
// thread reuses from call to call. Each use names a tag of its own, so that
// two uses of one type never share an object.
//
// mingw-w64 emulates thread-local storage, and there the destructor of a
// non-trivial thread_local object runs on storage already freed (GCC bug
// 80816): a thread that ends frees a garbage pointer. There the object lives
// on the heap, reached through a trivial thread_local pointer, and a
// thread-specific key of the threads library destroys it.

#if defined(__MINGW32__)
#include <pthread.h>

#include <cstdlib>
#endif

namespace vexmoril {

template <class T, class Tag>
T& per_thread() {
#if defined(__MINGW32__)
  struct Key {
    pthread_key_t key{};
    Key() {
      if (pthread_key_create(&key, [](void* object) { delete static_cast<T*>(object); }) != 0) {
        std::abort();
      }
    }
  };
  static Key key;
  thread_local T* object = nullptr;
  if (object == nullptr) {
    object = new T();
    pthread_setspecific(key.key, object);
  }
  return *object;
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace vexmoril
