// The server's two secrets, kept as private string values of the registry store: the digest key
// that every stored password digest depends on, and the optional password reset value that an
// administrator may give in place of a user's old password.
//
// Both live in the key "Software\\Veltrano\\Presendo Server\\Security" (folder 0700, values
// file 0600); the store refuses to read them from a file that others can read or write. Neither
// is ever logged or printed.
#pragma once

#include <string>

// Subkey of the settings key that holds the secrets, and the names of their values.
inline constexpr const char* SECURITY_KEY_PATH = "Software\\Veltrano\\Presendo Server\\Security";
inline constexpr const char* DIGEST_KEY_VALUE = "Digest Key";
inline constexpr const char* PASSWORD_RESET_VALUE = "Password Reset";

// Length of the digest key that the server creates.
inline constexpr size_t DIGEST_KEY_LENGTH = 8;

// Reads the digest key: REG_SUCCESS with strKey set; REG_ERROR_NOT_FOUND when the store holds
// none or an empty one; else the store's error (the key is then left empty).
long ReadDigestKey(std::string& strKey);
// Makes a random key, stores it and reads it back: REG_SUCCESS with strKey set, or the store's
// error. Only for a store that holds no key (ReadDigestKey gave REG_ERROR_NOT_FOUND): a store
// that refuses to read the secret is never overwritten.
long CreateDigestKey(std::string& strKey);

// Reads the password reset value; a missing value is no reset value (REG_SUCCESS, empty text).
long LoadPasswordReset(std::string& strReset);

// DIGEST_KEY_LENGTH letters and digits drawn uniformly from /dev/urandom; empty when the random
// source cannot be read.
std::string MakeRandomDigestKey();
