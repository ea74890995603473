/*
 * Wraps one pthread mutex made recursive, so the holding thread may enter again; construction
 * throws when the mutex cannot be set up.
 */
#include "foundation/critical_section.h"

#include "foundation/exceptions.h"

GSysCriticalSection::GSysCriticalSection() {
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error == 0) {
        error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (error == 0)
            error = pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    // The error of whichever setup step failed first becomes the exception's code, with flag 0.
    if (error != 0)
        throw GException(error, 0);
}

GSysCriticalSection::~GSysCriticalSection() { pthread_mutex_destroy(&mutex_); }

void GSysCriticalSection::Enter() { pthread_mutex_lock(&mutex_); }

bool GSysCriticalSection::TryEnter() { return pthread_mutex_trylock(&mutex_) == 0; }

void GSysCriticalSection::Leave() { pthread_mutex_unlock(&mutex_); }
