/* ucrtbase.dll for the test prefix: Wine's own, with the functions Wine 8
 * leaves as stubs that the runtimes under test call, as the Universal
 * CRT's <complex.h> defines them. Every other export forwards to Wine's
 * ucrtbase, copied into the prefix as builtin_ucrtbase.dll (wine_gaps.py).
 *
 * The UCRT's complex types are structs of two parts, not C99's _Complex:
 * _Fcomplex (two floats, 8 bytes) goes in a register, _Dcomplex and
 * _Lcomplex (16 bytes) by reference, as the x64 calling convention passes
 * structs. MSVC's long double is a double, so _Lcomplex is two doubles
 * and creall returns a double, not GCC's 80-bit long double.
 * numpy's _multiarray_umath imports crealf, creall, cimag and cimagf. */
#include <windows.h>

typedef struct { float part[2]; } ucrt_fcomplex;
typedef struct { double part[2]; } ucrt_dcomplex;
typedef struct { double part[2]; } ucrt_lcomplex;

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, void *reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

float crealf(ucrt_fcomplex z) { return z.part[0]; }
float cimagf(ucrt_fcomplex z) { return z.part[1]; }
double cimag(ucrt_dcomplex z) { return z.part[1]; }
double creall(ucrt_lcomplex z) { return z.part[0]; }
double cimagl(ucrt_lcomplex z) { return z.part[1]; }

ucrt_fcomplex conjf(ucrt_fcomplex z)
{
    z.part[1] = -z.part[1];
    return z;
}

ucrt_dcomplex conj(ucrt_dcomplex z)
{
    z.part[1] = -z.part[1];
    return z;
}

ucrt_lcomplex conjl(ucrt_lcomplex z)
{
    z.part[1] = -z.part[1];
    return z;
}
