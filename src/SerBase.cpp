/*
 * Holds the state common to the devices and answers every operation with a default that a derived
 * class overrides. Both constructors go through Init, and the destructor through Free, which
 * bracket the life of the spin lock. SetDef and the text form of Write reach the device's own code
 * by virtual calls. Nothing here takes the lock on its own: callers bracket their work with Lock
 * and Unlock.
 */
#include "SerBase.h"

#include <algorithm>
#include <cstring>

#include "SysUtil.h"

CSerBase::CSerBase(int port)
{
    Init();
    m_nPort = port;
}

// The definition is not read here: a virtual call made during base construction would reach only
// the empty UpdParams below, so CSerCom applies it in its own constructor.
CSerBase::CSerBase(const char*)
{
    Init();
}

CSerBase::~CSerBase()
{
    Free();
}

void CSerBase::Init()
{
    pthread_spin_init(&m_lock, PTHREAD_PROCESS_PRIVATE);
    m_bBusy.store(false, std::memory_order_relaxed);
    m_nKind = SER_KIND_COM;
    m_nPort = 1;
    m_nTimeoutMultiplier = 6;
    m_nTimeoutConstant = 100;
    m_strNote = "CSerBase";
}

void CSerBase::Free()
{
    pthread_spin_destroy(&m_lock);
}

// The flag is raised only after the lock is held and dropped before it is
// released, so it never reads false while some thread holds the lock.
void CSerBase::Lock()
{
    // Not recursive: a thread that already holds the lock must not call Lock again.
    pthread_spin_lock(&m_lock);
    m_bBusy.store(true, std::memory_order_release);
}

void CSerBase::Unlock()
{
    m_bBusy.store(false, std::memory_order_release);
    pthread_spin_unlock(&m_lock);
}

bool CSerBase::IsBusy()
{
    return m_bBusy.load(std::memory_order_acquire);
}

int CSerBase::GetType()
{
    return tq::AddWrap(m_nKind, m_nPort);
}

const char* CSerBase::GetNote()
{
    // The pointer lasts only until m_strNote next changes.
    return m_strNote.c_str();
}

int CSerBase::Open(const char*) { return 0; }
int CSerBase::Close() { return 0; }
int CSerBase::IsOpened() { return 0; }
int CSerBase::GetHandle() { return -1; }

int CSerBase::SetDef(const char* def)
{
    // Succeeds even for a null or empty definition, which CSerCom ignores.
    UpdParams(def);
    return 1;
}

int CSerBase::SetPort(int) { return 0; }
int CSerBase::SetBaud(int) { return 0; }

int CSerBase::SetTimeout(int multiplier, int constant)
{
    m_nTimeoutMultiplier = multiplier;
    m_nTimeoutConstant = constant;
    return 1;
}

int CSerBase::Purge() { return 0; }
int CSerBase::Read(unsigned char*, int, int) { return -1; }
int CSerBase::Write(const unsigned char*, int) { return -1; }

int CSerBase::Write(const unsigned char* text)
{
    if (!text)
        return -1;
    // The length ends at the first zero byte: 41 00 42 sends one byte.
    return Write(text, static_cast<int>(std::strlen(reinterpret_cast<const char*>(text))));
}

int CSerBase::InsertObserver(ISerObserver* observer)
{
    if (!observer)
        return -1;
    auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    // A repeated insert adds nothing and returns the existing index.
    if (it != m_observers.end())
        return static_cast<int>(it - m_observers.begin());
    m_observers.push_back(observer);
    return static_cast<int>(m_observers.size() - 1);
}

int CSerBase::RemoveObserver(ISerObserver* observer)
{
    auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (it == m_observers.end())
        return -1;
    int index = static_cast<int>(it - m_observers.begin());
    // Later observers move down: removing index 0 of three turns 1 and 2 into 0 and 1. The
    // observer itself is not deleted.
    m_observers.erase(it);
    return index;
}

void CSerBase::UpdParams(const char*) {}
