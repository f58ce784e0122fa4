#ifndef TQSER_KIT_THREAD_H
#define TQSER_KIT_THREAD_H

#include <pthread.h>

namespace kit {

// A joinable thread running one member function. On pthread directly:
// std::thread's start function is a GLIBCXX_3.4.22 symbol, newer than the
// oldest C++ runtime (GCC 5) the tool must run on.
class JoinableThread {
public:
    JoinableThread() = default;
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;
    ~JoinableThread() { Join(); }

    template <class T, void (T::*Method)()>
    bool Start(T* object)
    {
        m_running = pthread_create(&m_id, nullptr, &Call<T, Method>, object) == 0;
        return m_running;
    }

    bool Joinable() const { return m_running; }

    void Join()
    {
        if (m_running)
            pthread_join(m_id, nullptr);
        m_running = false;
    }

private:
    template <class T, void (T::*Method)()>
    static void* Call(void* object)
    {
        (static_cast<T*>(object)->*Method)();
        return nullptr;
    }

    pthread_t m_id{};
    bool m_running = false;
};

}  // namespace kit

#endif
