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
 * numpy's _multiarray_umath imports crealf, creall, cimag and cimagf, and
 * the complex functions below, which its umath loops call (np.exp, np.sin,
 * np.power, np.abs and np.angle of complex arrays); numpy, contourpy and
 * pocketfft import _invoke_watson, which the CRT's checks call on an
 * invalid parameter.
 *
 * The complex functions follow C99's Annex G formulas on the real
 * functions of Wine's own ucrtbase (builtin_ucrtbase.dll, looked up once),
 * which are implemented: this DLL is built freestanding, with no C library
 * of its own. The float forms compute in double and round once. */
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

/* The UCRT ends the process when a CRT function is given an invalid
 * parameter and no handler is set: with STATUS_INVALID_CRUNTIME_PARAMETER,
 * the code Windows reports for it. */
void __cdecl _invoke_watson(const wchar_t *expression, const wchar_t *function,
                            const wchar_t *file, unsigned int line, UINT_PTR reserved)
{
    (void)expression;
    (void)function;
    (void)file;
    (void)line;
    (void)reserved;
    TerminateProcess(GetCurrentProcess(), 0xC0000417);
}

typedef double (*real_1)(double);
typedef double (*real_2)(double, double);

static struct {
    real_1 cos, sin, tan, cosh, sinh, exp, log, sqrt;
    real_2 atan2, hypot;
} real;

/* Wine's own real functions, from the ucrtbase it keeps beside this one. */
static void load_real(void)
{
    if (real.cos)
        return;
    HMODULE own = LoadLibraryW(L"builtin_ucrtbase.dll");
    real.sin = (real_1)(void (*)(void))GetProcAddress(own, "sin");
    real.tan = (real_1)(void (*)(void))GetProcAddress(own, "tan");
    real.cosh = (real_1)(void (*)(void))GetProcAddress(own, "cosh");
    real.sinh = (real_1)(void (*)(void))GetProcAddress(own, "sinh");
    real.exp = (real_1)(void (*)(void))GetProcAddress(own, "exp");
    real.log = (real_1)(void (*)(void))GetProcAddress(own, "log");
    real.sqrt = (real_1)(void (*)(void))GetProcAddress(own, "sqrt");
    real.atan2 = (real_2)(void (*)(void))GetProcAddress(own, "atan2");
    real.hypot = (real_2)(void (*)(void))GetProcAddress(own, "_hypot");
    real.cos = (real_1)(void (*)(void))GetProcAddress(own, "cos");
}

static ucrt_dcomplex make(double x, double y)
{
    ucrt_dcomplex z = {{x, y}};
    return z;
}

static ucrt_dcomplex widened(ucrt_fcomplex z) { return make(z.part[0], z.part[1]); }

static ucrt_fcomplex narrowed(ucrt_dcomplex z)
{
    ucrt_fcomplex f = {{(float)z.part[0], (float)z.part[1]}};
    return f;
}

static ucrt_dcomplex from_l(ucrt_lcomplex z) { return make(z.part[0], z.part[1]); }

static ucrt_lcomplex to_l(ucrt_dcomplex z)
{
    ucrt_lcomplex l = {{z.part[0], z.part[1]}};
    return l;
}

static ucrt_dcomplex d_exp(ucrt_dcomplex z)
{
    load_real();
    double x = z.part[0], y = z.part[1];
    if (y == 0)
        return make(real.exp(x), y); /* exp(x + 0i) keeps its zero's sign */
    double scale = real.exp(x);
    return make(scale * real.cos(y), scale * real.sin(y));
}

static ucrt_dcomplex d_cosh(ucrt_dcomplex z)
{
    load_real();
    double x = z.part[0], y = z.part[1];
    return make(real.cosh(x) * real.cos(y), real.sinh(x) * real.sin(y));
}

static ucrt_dcomplex d_sinh(ucrt_dcomplex z)
{
    load_real();
    double x = z.part[0], y = z.part[1];
    return make(real.sinh(x) * real.cos(y), real.cosh(x) * real.sin(y));
}

/* Kahan's form, which keeps its precision where cosh and sinh grow. */
static ucrt_dcomplex d_tanh(ucrt_dcomplex z)
{
    load_real();
    double x = z.part[0], y = z.part[1];
    if (x > 22 || x < -22) {
        double sign = x > 0 ? 1.0 : -1.0;
        return make(sign, 4 * real.sin(y) * real.cos(y) * real.exp(-2 * (x > 0 ? x : -x)));
    }
    double t = real.tan(y), beta = 1 + t * t, s = real.sinh(x), rho = real.sqrt(1 + s * s);
    double denominator = 1 + beta * s * s;
    return make(beta * rho * s / denominator, t / denominator);
}

/* cos z = cosh iz, sin z = -i sinh iz, tan z = -i tanh iz. */
static ucrt_dcomplex d_cos(ucrt_dcomplex z) { return d_cosh(make(-z.part[1], z.part[0])); }

static ucrt_dcomplex d_sin(ucrt_dcomplex z)
{
    ucrt_dcomplex w = d_sinh(make(-z.part[1], z.part[0]));
    return make(w.part[1], -w.part[0]);
}

static ucrt_dcomplex d_tan(ucrt_dcomplex z)
{
    ucrt_dcomplex w = d_tanh(make(-z.part[1], z.part[0]));
    return make(w.part[1], -w.part[0]);
}

/* z to the w: exp(w log z), with 0 to a power 0, and to any other, 0. */
static ucrt_dcomplex d_pow(ucrt_dcomplex z, ucrt_dcomplex w)
{
    load_real();
    if (w.part[0] == 0 && w.part[1] == 0)
        return make(1, 0);
    if (z.part[0] == 0 && z.part[1] == 0)
        return make(0, 0);
    double length = real.log(real.hypot(z.part[0], z.part[1]));
    double angle = real.atan2(z.part[1], z.part[0]);
    return d_exp(make(w.part[0] * length - w.part[1] * angle,
                      w.part[1] * length + w.part[0] * angle));
}

static double d_abs(ucrt_dcomplex z)
{
    load_real();
    return real.hypot(z.part[0], z.part[1]);
}

static double d_arg(ucrt_dcomplex z)
{
    load_real();
    return real.atan2(z.part[1], z.part[0]);
}

float cabsf(ucrt_fcomplex z) { return (float)d_abs(widened(z)); }
double cabsl(ucrt_lcomplex z) { return d_abs(from_l(z)); }
double carg(ucrt_dcomplex z) { return d_arg(z); }
float cargf(ucrt_fcomplex z) { return (float)d_arg(widened(z)); }
double cargl(ucrt_lcomplex z) { return d_arg(from_l(z)); }

#define COMPLEX_FUNCTION(name, body)                                                           \
    ucrt_dcomplex name(ucrt_dcomplex z) { return body(z); }                                    \
    ucrt_fcomplex name##f(ucrt_fcomplex z) { return narrowed(body(widened(z))); }              \
    ucrt_lcomplex name##l(ucrt_lcomplex z) { return to_l(body(from_l(z))); }

COMPLEX_FUNCTION(ccos, d_cos)
COMPLEX_FUNCTION(ccosh, d_cosh)
COMPLEX_FUNCTION(cexp, d_exp)
COMPLEX_FUNCTION(csin, d_sin)
COMPLEX_FUNCTION(csinh, d_sinh)
COMPLEX_FUNCTION(ctan, d_tan)
COMPLEX_FUNCTION(ctanh, d_tanh)

ucrt_dcomplex cpow(ucrt_dcomplex z, ucrt_dcomplex w) { return d_pow(z, w); }

ucrt_fcomplex cpowf(ucrt_fcomplex z, ucrt_fcomplex w)
{
    return narrowed(d_pow(widened(z), widened(w)));
}

ucrt_lcomplex cpowl(ucrt_lcomplex z, ucrt_lcomplex w)
{
    return to_l(d_pow(from_l(z), from_l(w)));
}
