/* propsys.dll for the test prefix: Wine's own, with the functions Wine 8
 * leaves as stubs that the runtimes under test call, as Microsoft's
 * documentation describes them. Every other export forwards to Wine's
 * propsys, copied into the prefix as builtin_propsys.dll (wine_gaps.py). */
#include <windows.h>
#include <propidl.h>

typedef HRESULT(WINAPI *property_to_string)(const PROPVARIANT *, WCHAR *, UINT);

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, void *reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

/* VariantToString ("Extracts the variant value of a variant structure to
 * a string", propvarutil.h): what PropVariantToString does for the same
 * value, which Wine implements. A VARIANT of the types a VARIANT can hold
 * has PROPVARIANT's layout: the type, three reserved words, the value.
 * Called by CPython's _wmi (3.12 on), under platform.system(). */
HRESULT WINAPI VariantToString(const VARIANT *value, WCHAR *buffer, UINT characters)
{
    static property_to_string convert;
    if (!convert) {
        HMODULE wine_propsys = LoadLibraryW(L"builtin_propsys.dll");
        if (!wine_propsys)
            return HRESULT_FROM_WIN32(GetLastError());
        convert = (property_to_string)(void (*)(void))GetProcAddress(wine_propsys,
                                                                       "PropVariantToString");
        if (!convert)
            return HRESULT_FROM_WIN32(GetLastError());
    }
    return convert((const PROPVARIANT *)value, buffer, characters);
}
