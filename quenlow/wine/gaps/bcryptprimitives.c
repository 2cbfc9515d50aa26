/* bcryptprimitives.dll for the test prefix: Wine 8 has no such DLL, and
 * Windows 10 and later do. Rust's standard library (1.78 on) draws its
 * random numbers from ProcessPrng, so every Rust extension imports it:
 * cryptography's _rust.pyd fails to load without it. */
#include <windows.h>
#include <bcrypt.h>

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, void *reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

/* ProcessPrng ("Retrieves random bytes from the system's preferred
 * random number generator"): fills the buffer and always returns TRUE,
 * as Microsoft documents it; here from BCryptGenRandom's system-preferred
 * generator, which Wine implements. */
BOOL WINAPI ProcessPrng(BYTE *data, SIZE_T length)
{
    while (length) {
        ULONG part = length > 0x40000000 ? 0x40000000 : (ULONG)length;
        if (BCryptGenRandom(NULL, data, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            RaiseException(STATUS_FATAL_APP_EXIT, EXCEPTION_NONCONTINUABLE, 0, NULL);
        data += part;
        length -= part;
    }
    return TRUE;
}
