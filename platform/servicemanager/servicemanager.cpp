// The binder name table of this machine. Listens as "servicemanager" in the binder socket
// directory (--dir DIR, else TANSY_BINDER_DIR, else /tmp/tansy-binder-<uid>) and exits
// cleanly on SIGTERM, SIGINT or SIGHUP.
#define LOG_TAG "servicemanager"

#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <log/log.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

using namespace android;

namespace {

// Maps each name to a binder and the process that registered it. The object is also the death
// recipient for the remote binders it accepts, so binderDied can clear their entries. Remote
// requests enter through onTransact and end in the same public methods that local callers use.
class ServiceManager : public BnInterface<IServiceManager>, public IBinder::DeathRecipient {
public:
    // Does not wait for a service to appear: an unknown name gives null at once, as in
    // checkService.
    sp<IBinder> getService(const String16& name) const override { return checkService(name); }

    sp<IBinder> checkService(const String16& name) const override {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mServices.find(name);
        return it != mServices.end() ? it->second.binder : nullptr;
    }

    // Checks the name, then the quota, links to the binder's death, stores the entry and last of
    // all notifies a former owner. mLock is released around the calls on binders, since one that
    // led back to binderDied on this thread would deadlock.
    status_t addService(const String16& name, const sp<IBinder>& service, bool) override {
        if (service == nullptr) return BAD_VALUE;
        if (name.size() == 0 || name.size() > SERVICE_NAME_MAX) return BAD_VALUE;
        const pid_t pid = IPCThreadState::self()->getCallingPid();
        // The name reaches logs and listings: no control characters in it.
        for (size_t i = 0; i < name.size(); ++i) {
            const char16_t c = name.string()[i];
            // A newline (0x0a) is refused, while a space (0x20) passes.
            if (c < 0x20 || c == 0x7f) {
                ALOGE("refusing a service name with control characters (pid %d)", static_cast<int>(pid));
                return BAD_VALUE;
            }
        }
        {
            // One process cannot fill the table (and every listing) with names.
            std::lock_guard<std::mutex> l(mLock);
            auto it = mServices.find(name);
            // Registering a name again from the process that holds it adds nothing to its total,
            // so the quota is skipped. With 64 names a process can still renew each of them, but
            // it cannot add another or take over one held by a different process.
            if (it == mServices.end() || it->second.pid != pid) {
                size_t own = 0;
                for (auto& e : mServices) own += e.second.pid == pid;
                if (own >= kMaxServicesPerProcess) {
                    ALOGE("refusing service %s: pid %d already has %zu", String8(name).string(), static_cast<int>(pid),
                          own);
                    return NO_MEMORY;
                }
            }
        }
        BpBinder* remote = service->remoteBinder();
        // A registration that could never be dropped on death is refused.
        if (remote != nullptr && remote->linkToDeath(this) != NO_ERROR) return DEAD_OBJECT;
        // Keeps the replaced binder alive after its entry is overwritten, for the calls made once
        // the lock is released.
        sp<IBinder> old;
        {
            std::lock_guard<std::mutex> l(mLock);
            // Looked up again because the table may have changed while mLock was free.
            auto it = mServices.find(name);
            if (it != mServices.end()) old = it->second.binder;
            mServices[name] = Entry{service, pid};
        }
        // Registering the same binder again is no replacement, so its death link stays and no
        // notice goes out.
        if (old != nullptr && old != service && old->remoteBinder() != nullptr) {
            old->unlinkToDeath(this);
            // The old owner answers lookups of its own names itself: it must stop doing so.
            Parcel notice;
            notice.writeString16(name);
            // One-way, so a former owner that is slow to answer cannot hold up the registration.
            // If sending fails, the new entry stands.
            if (old->transact(IBinder::SERVICE_REPLACED_TRANSACTION, notice, nullptr, IBinder::FLAG_ONEWAY) !=
                NO_ERROR)
                ALOGW("cannot tell the former owner of %s that it was replaced", String8(name).string());
        }
        ALOGI("add service %s (pid %d)", String8(name).string(), static_cast<int>(pid));
        return NO_ERROR;
    }

    std::vector<String16> listServices() override {
        std::lock_guard<std::mutex> l(mLock);
        std::vector<String16> names;
        for (auto& s : mServices) names.push_back(s.first);
        return names;
    }

    void binderDied(const wp<IBinder>& who) override {
        // Declared before the lock guard and so destroyed after it: the references are released
        // once mLock is free, and a destructor that calls back into this table cannot deadlock.
        std::vector<sp<IBinder>> dropped;
        std::lock_guard<std::mutex> l(mLock);
        // Walks the whole table, since one binder can be registered under several names.
        for (auto it = mServices.begin(); it != mServices.end();) {
            // Compares addresses only, with no need to promote the weak reference of a dead
            // binder.
            if (it->second.binder.get() == who.unsafe_get()) {
                ALOGI("service %s died", String8(it->first).string());
                dropped.push_back(it->second.binder);
                it = mServices.erase(it);
            } else {
                ++it;
            }
        }
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            // Both lookup codes get the same answer, and an unknown name is sent as a null binder.
            case GET_SERVICE_TRANSACTION:
            case CHECK_SERVICE_TRANSACTION: {
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                String16 name;
                if (data.readString16(&name) != NO_ERROR) return BAD_VALUE;
                reply->writeStrongBinder(checkService(name));
                return NO_ERROR;
            }
            case ADD_SERVICE_TRANSACTION: {
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                String16 name;
                if (data.readString16(&name) != NO_ERROR) return BAD_VALUE;
                sp<IBinder> service = data.readStrongBinder();
                bool allowIsolated = data.readInt32() != 0;
                // The outcome of addService travels inside the reply; the NO_ERROR below says only
                // that the request was read and answered.
                reply->writeInt32(addService(name, service, allowIsolated));
                return NO_ERROR;
            }
            case LIST_SERVICES_TRANSACTION: {
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                std::vector<String16> names = listServices();
                // The count goes first, so the reader knows how many strings follow.
                reply->writeInt32(static_cast<int32_t>(names.size()));
                for (auto& n : names) reply->writeString16(n);
                return NO_ERROR;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    static constexpr size_t kMaxServicesPerProcess = 64;
    struct Entry {
        sp<IBinder> binder;
        pid_t pid;
    };
    // Guards mServices; mutable because the const lookups lock it too.
    mutable std::mutex mLock;
    std::map<String16, Entry> mServices;
};

// Sockets of processes that died without removing them.
void removeStaleSockets(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        // Socket names start with p, the process id and a hyphen: "p1234-x" yields 1234. Names of
        // another shape are left alone.
        if (e->d_name[0] != 'p') continue;
        char* end = nullptr;
        long pid = strtol(e->d_name + 1, &end, 10);
        if (end == e->d_name + 1 || *end != '-' || pid <= 0) continue;
        // Signal 0 only tests for existence. An error other than ESRCH, such as EPERM for another
        // user's process, still means it is there, so its socket stays.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        // lstat does not follow links, so an entry is removed only if it is itself a socket.
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    }
    closedir(d);
}

void usage() { fprintf(stderr, "usage: servicemanager [--dir DIR]\n"); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            // Handed on through the environment, so it has to be set before the socket directory
            // is looked up below.
            setenv("TANSY_BINDER_DIR", argv[++i], 1);
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    // Every binder thread inherits this mask: the signals arrive only at sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    // Must come before startThreadPool: a thread started earlier would keep the signals unblocked,
    // and their default action would end the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::string dir = ProcessState::socketDirectory();
    sp<ServiceManager> sm = new ServiceManager();
    status_t err = ProcessState::self()->becomeContextManager(sm);
    // An instance that cannot take the role leaves here, before it has swept any sockets.
    if (err != NO_ERROR) {
        fprintf(stderr, "servicemanager: cannot serve in %s (error %d)\n", dir.c_str(), err);
        return 1;
    }
    removeStaleSockets(dir);
    ProcessState::self()->startThreadPool();
    ALOGI("servicemanager ready in %s", dir.c_str());

    // Sockets of processes that ended without removing theirs (one that leaves by _exit, or is
    // killed) are swept now and then.
    int sig = -1;
    while (sig < 0) {
        struct timespec sweep = {10, 0};
        // Returns -1 after ten seconds without a signal, or sooner if interrupted; both lead to a
        // sweep and another wait. A signal number is positive and ends the loop.
        sig = sigtimedwait(&stop, nullptr, &sweep);
        if (sig < 0) removeStaleSockets(dir);
    }
    ALOGI("servicemanager exits on signal %d", sig);
    exit(0);
}
