#ifndef TQSER_SERBASE_H
#define TQSER_SERBASE_H

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "ISerBase.h"

// The defaults every device shares: identity, time-outs, note, the host's
// lock and the observer list. Operations a class does not support say so by
// their results (0, or -1 for handles and data).
class TQSER_API CSerBase : public ISerBase {
public:
    explicit CSerBase(int port);
    explicit CSerBase(const char* def);
    virtual ~CSerBase();

    void Lock() override;
    void Unlock() override;
    bool IsBusy() override;
    int GetType() override;
    const char* GetNote() override;
    int Open(const char* def) override;
    int Close() override;
    int IsOpened() override;
    int GetHandle() override;
    int SetDef(const char* def) override;
    int SetPort(int port) override;
    int SetBaud(int baud) override;
    int SetTimeout(int multiplier, int constant) override;
    int Purge() override;
    int Read(unsigned char* buf, int size, int timeout) override;
    int Write(const unsigned char* data, int len) override;
    int Write(const unsigned char* text) override;
    int InsertObserver(ISerObserver* observer) override;
    int RemoveObserver(ISerObserver* observer) override;

    // Slot after the destructor's: hosts may call it by position.
    virtual void UpdParams(const char* def);

    void Init();
    void Free();

    // Read by IsBusy on any thread, so it is an atomic byte.
    std::atomic<bool> m_bBusy;
    int m_nKind;
    int m_nPort;
    int m_nTimeoutMultiplier;
    int m_nTimeoutConstant;
    pthread_spinlock_t m_lock;
    std::string m_strNote;
    std::vector<ISerObserver*> m_observers;

    CSerBase(const CSerBase&) = delete;
    CSerBase& operator=(const CSerBase&) = delete;
};

#endif
