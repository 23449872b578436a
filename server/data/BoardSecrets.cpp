// Reading and creating the server's secrets in the registry store.
#include "server/data/BoardSecrets.h"

#include <fcntl.h>

#include "platform/FdIo.h"
#include "platform/Registry.h"
#include "platform/UniqueFd.h"

namespace {

constexpr char kKeyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetSize = sizeof(kKeyAlphabet) - 1;
// Random bytes from this value up are dropped, so that every character is equally likely.
constexpr unsigned kUniformLimit = 256 - (256 % kAlphabetSize);

}  // namespace

// Reads 32 random bytes at a time and keeps only those below kUniformLimit. With 62 characters the
// limit is 256 - 256 % 62 = 248, so each character comes from exactly 4 byte values (byte % 62).
std::string MakeRandomDigestKey() {
    const CUniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd.IsValid()) {
        return {};
    }
    std::string key;
    unsigned char buf[32];
    // Rejected bytes can leave the key short after one buffer, so reading goes on until it reaches
    // DIGEST_KEY_LENGTH.
    while (key.size() < DIGEST_KEY_LENGTH) {
        if (!ReadExactly(fd.Get(), buf, sizeof(buf))) {
            return {};
        }
        for (size_t i = 0; i < sizeof(buf) && key.size() < DIGEST_KEY_LENGTH; ++i) {
            if (buf[i] < kUniformLimit) {
                key.push_back(kKeyAlphabet[buf[i] % kAlphabetSize]);
            }
        }
    }
    return key;
}

long ReadDigestKey(std::string& strKey) {
    strKey.clear();
    std::string value;
    const long rc = ReadSecretString(SECURITY_KEY_PATH, DIGEST_KEY_VALUE, value);
    if (rc != REG_SUCCESS) {
        return rc;
    }
    // A stored but empty value counts as no key, so LoadSecrets may replace it.
    if (value.empty()) {
        return REG_ERROR_NOT_FOUND;
    }
    strKey = value;
    return REG_SUCCESS;
}

long CreateDigestKey(std::string& strKey) {
    strKey.clear();
    const std::string fresh = MakeRandomDigestKey();
    if (fresh.empty()) {
        return REG_ERROR_IO;
    }
    const long rc = WriteSecretString(SECURITY_KEY_PATH, DIGEST_KEY_VALUE, fresh);
    if (rc != REG_SUCCESS) {
        return rc;
    }
    // Read back, so that the key in use is the one the store keeps.
    const long rcRead = ReadDigestKey(strKey);
    // A key that reads back as missing right after its write is reported as invalid data, not as
    // missing.
    return rcRead == REG_ERROR_NOT_FOUND ? REG_ERROR_INVALID_DATA : rcRead;
}

long LoadPasswordReset(std::string& strReset) {
    strReset.clear();
    std::string value;
    const long rc = ReadSecretString(SECURITY_KEY_PATH, PASSWORD_RESET_VALUE, value);
    // Any other read error is returned with strReset left empty.
    if (rc == REG_ERROR_NOT_FOUND) {
        return REG_SUCCESS;
    }
    if (rc == REG_SUCCESS) {
        strReset = value;
    }
    return rc;
}
