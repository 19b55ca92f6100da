#pragma once

// Owning pointers for what GLib, GObject, JavaScriptCore and WebKit hand out: each holds one
// reference (or one allocation) and releases it exactly once, when it goes out of scope, so that
// no early return or error branch forgets one. They are std::unique_ptr: get() lends the pointer
// to a C call, release() hands the reference over to a call that takes it.

#include <glib-object.h>

#include <memory>

namespace fernwick::platform::glib {

template <auto Release> struct Releaser {
  template <class T> void operator()(T *pointer) const { Release(pointer); }
};

// T released with Release: Owned<GBytes, g_bytes_unref>, Owned<WebKitUserScript,
// webkit_user_script_unref>.
template <class T, auto Release> using Owned = std::unique_ptr<T, Releaser<Release>>;

// A reference to a GObject (JSCValue, WebKitUserMessage, GInputStream, ...), such as a function
// returns with "transfer full".
template <class T> using ObjectRef = Owned<T, g_object_unref>;
using BytesRef = Owned<GBytes, g_bytes_unref>;
using VariantRef = Owned<GVariant, g_variant_unref>;
// A string that GLib allocated.
using Text = Owned<gchar, g_free>;

// A reference of our own to an object that the caller only lends ("transfer none").
template <class T> ObjectRef<T> new_ref(T *object) {
  return ObjectRef<T>(static_cast<T *>(g_object_ref(object)));
}

} // namespace fernwick::platform::glib
