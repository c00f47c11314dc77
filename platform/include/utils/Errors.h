/*
 * Gives functions one int32_t result in which zero is success and failures are negative, either
 * negated errno values or codes near the bottom of the range.
 */
#pragma once
#include <cerrno>
#include <cstdint>

namespace android {

typedef int32_t status_t;

enum {
    OK = 0,
    NO_ERROR = OK,
    // Cast, this is INT32_MIN, well clear of the small negated errnos.
    UNKNOWN_ERROR = static_cast<int32_t>(0x80000000),
    NO_MEMORY = -ENOMEM,
    INVALID_OPERATION = -ENOSYS,
    BAD_VALUE = -EINVAL,
    BAD_TYPE = static_cast<int32_t>(0x80000001),
    NAME_NOT_FOUND = -ENOENT,
    PERMISSION_DENIED = -EPERM,
    NO_INIT = -ENODEV,
    ALREADY_EXISTS = -EEXIST,
    DEAD_OBJECT = -EPIPE,
    FAILED_TRANSACTION = static_cast<int32_t>(0x80000002),
    BAD_INDEX = -EOVERFLOW,
    NOT_ENOUGH_DATA = -ENODATA,
    WOULD_BLOCK = -EWOULDBLOCK,
    TIMED_OUT = -ETIMEDOUT,
    UNKNOWN_TRANSACTION = -EBADMSG,
    FDS_NOT_ALLOWED = static_cast<int32_t>(0x80000007),
};

}  // namespace android
