// ThreadSanitizer sees no synchronisation inside the uninstrumented GLib and
// GStreamer: GMutex and GCond are futex-based, reference counts are atomics,
// and gst_element_call_async hands work to a GLib thread pool. Interposed in
// the test executable, these wrappers tell TSan about each hand-over made
// through the libraries' public calls.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <gst/gst.h>

void __tsan_acquire(void *addr);
void __tsan_release(void *addr);

#define REAL(name)                              \
  static __typeof__(&name) real_##name = NULL; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

void g_mutex_lock(GMutex *m) {
  REAL(g_mutex_lock);
  real_g_mutex_lock(m);
  __tsan_acquire(m);
}
void g_mutex_unlock(GMutex *m) {
  REAL(g_mutex_unlock);
  __tsan_release(m);
  real_g_mutex_unlock(m);
}
gboolean g_mutex_trylock(GMutex *m) {
  REAL(g_mutex_trylock);
  gboolean ok = real_g_mutex_trylock(m);
  if (ok) __tsan_acquire(m);
  return ok;
}
void g_cond_wait(GCond *c, GMutex *m) {
  REAL(g_cond_wait);
  __tsan_release(m);
  real_g_cond_wait(c, m);
  __tsan_acquire(m);
  __tsan_acquire(c);
}
gboolean g_cond_wait_until(GCond *c, GMutex *m, gint64 end) {
  REAL(g_cond_wait_until);
  __tsan_release(m);
  gboolean ok = real_g_cond_wait_until(c, m, end);
  __tsan_acquire(m);
  __tsan_acquire(c);
  return ok;
}
void g_cond_signal(GCond *c) {
  REAL(g_cond_signal);
  __tsan_release(c);
  real_g_cond_signal(c);
}
void g_cond_broadcast(GCond *c) {
  REAL(g_cond_broadcast);
  __tsan_release(c);
  real_g_cond_broadcast(c);
}
// The last unref, which finalizes, comes after every earlier one.
void g_object_unref(gpointer o) {
  REAL(g_object_unref);
  __tsan_release(o);
  __tsan_acquire(o);
  real_g_object_unref(o);
}
void gst_object_unref(gpointer o) {
  REAL(gst_object_unref);
  __tsan_release(o);
  __tsan_acquire(o);
  real_gst_object_unref(o);
}
void gst_mini_object_unref(GstMiniObject *o) {
  REAL(gst_mini_object_unref);
  __tsan_release(o);
  __tsan_acquire(o);
  real_gst_mini_object_unref(o);
}

typedef struct {
  GstElementCallAsyncFunc func;
  gpointer data;
  GDestroyNotify destroy;
} Call;

static void call_trampoline(GstElement *element, gpointer p) {
  Call *call = p;
  __tsan_acquire(call);
  call->func(element, call->data);
}
static void call_free(gpointer p) {
  Call *call = p;
  if (call->destroy != NULL) call->destroy(call->data);
  free(call);
}
void gst_element_call_async(GstElement *element, GstElementCallAsyncFunc func, gpointer data,
                            GDestroyNotify destroy) {
  REAL(gst_element_call_async);
  Call *call = malloc(sizeof *call);
  call->func = func;
  call->data = data;
  call->destroy = destroy;
  __tsan_release(call);
  real_gst_element_call_async(element, call_trampoline, call, call_free);
}
