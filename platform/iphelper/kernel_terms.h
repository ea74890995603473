#pragma once

// The kernel's terms in those of the adapter operations, for both readers of the kernel: the
// window's (over libnl) and quillbeam-netadmin's own. Header only: it links nothing.

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>

#include "platform/iphelper/iphelper.h"

// The mask (network byte order) of a prefix length; 0 for 0 or less, all ones for 32 or more.
inline uint32_t PrefixMask(int prefix) {
    return prefix <= 0 ? 0 : htonl(prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix));
}

// The answer code of an errno the kernel gave, negative or not.
inline uint32_t AnswerOfErrno(int error) {
    switch (error < 0 ? -error : error) {
    case 0: return NO_ERROR;
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_OBJECT_ALREADY_EXISTS;
    case EINVAL:
    case ERANGE:
    case EAFNOSUPPORT: return ERROR_INVALID_PARAMETER;
    case ENOENT:
    case ESRCH:
    case ENODEV:
    case EADDRNOTAVAIL: return ERROR_NOT_FOUND;
    default: return ERROR_GEN_FAILURE;
    }
}
