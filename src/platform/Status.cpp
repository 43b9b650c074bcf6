/*
 * Turns an errno value into a Status: a few values get a kind of their own, others become ioError,
 * and the system's text for the error follows the caller's context.
 */
#include "platform/Status.hpp"

#include <cerrno>
#include <cstring>

namespace zerva {

Status Status::fromErrno(int err, const std::string& context) {
    Code code = Code::ioError;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        code = Code::notFound;
        break;
    case EACCES:
    case EPERM:
        code = Code::permissionDenied;
        break;
    case EEXIST:
        code = Code::alreadyExists;
        break;
    case EINVAL:
        code = Code::invalidArgument;
        break;
    default:
        break;
    }
    return Status(code, context + ": " + std::strerror(err));
}

} // namespace zerva
