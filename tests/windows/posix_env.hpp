#pragma once
// setenv, unsetenv and mkdtemp for the test sources shared with Linux;
// MinGW's C runtime has only _putenv_s (an empty value removes the variable)
// and _mktemp_s. TMPDIR is mirrored to TMP and TEMP, where Windows looks for
// the temporary folder.
#include <direct.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The TMP and TEMP the process started with, given back when TMPDIR goes.
inline const std::string& posix_env_start_tmp(const char* which) {
    static const std::string tmp = getenv("TMP") ? getenv("TMP") : "";
    static const std::string temp = getenv("TEMP") ? getenv("TEMP") : "";
    return strcmp(which, "TMP") == 0 ? tmp : temp;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    if (strcmp(name, "TMPDIR") == 0) {
        posix_env_start_tmp("TMP");
        posix_env_start_tmp("TEMP");
        _putenv_s("TMP", value);
        _putenv_s("TEMP", value);
    }
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
    if (strcmp(name, "TMPDIR") == 0) {
        _putenv_s("TMP", posix_env_start_tmp("TMP").c_str());
        _putenv_s("TEMP", posix_env_start_tmp("TEMP").c_str());
    }
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

inline char* mkdtemp(char* templ) {
    const size_t n = strlen(templ) + 1;
    char* copy = static_cast<char*>(malloc(n));
    for (int attempt = 0; attempt < 100; ++attempt) {
        memcpy(copy, templ, n);
        if (_mktemp_s(copy, n) != 0) break;
        if (_mkdir(copy) == 0) {
            memcpy(templ, copy, n);
            free(copy);
            return templ;
        }
    }
    free(copy);
    return nullptr;
}
