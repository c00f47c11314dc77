package com.kiv.mtv.isdbt;

/**
 * The TV application's engine object: its natives are bound by name in libTansyPG, and the
 * engine calls its callbacks on the engine thread under the engine's data lock, so a listener
 * only records and notifies.
 */
public class Tansy {
    /** What the callbacks deliver; the default does nothing. */
    public interface Listener {
        default void channelStarted(int channel, int result) {}
        default void scanProgress(int frequency, int found) {}
        default void updateServiceList(int channel, int networkId, int transportStreamId, int serviceId) {}
        default void streamChanged() {}
        default void availableAudioLanguageCount(int count) {}
        default void epgUpdate(int state) {}
        default void parentalRating(int value) {}
        default void dsmcc(int version, String path) {}
        default void dsmccProgress(int percent) {}
        default void dsmccFileComplete(int value, String path) {}
        default void dsmccBMLEventMessage(int a, int b, int c, int d, String text1, String text2) {}
        default void dsmccDataEventChanged(int a, int b, int c) {}
        default void dsmccAffiliationID(int count, int[] ids) {}
        default void dsmccFilesInfo(int tag, int count, int[] ids) {}
        default void totReceived(int year, int month, int day, int hour, int minute, int second) {}
        default void ewsReceived(int kind, int[] codes, int count) {}
        default void dsmccAuxiliaryInfo(int command, String text, int a, int b, int c) {}
        default void deviceInit(int result) {}
    }

    private volatile Listener listener = new Listener() {};

    public void setListener(Listener l) { listener = l == null ? new Listener() {} : l; }

    public native int native_init(int region);
    public native int native_term();
    public native int native_setFileMode(int flag);
    public native int native_initializeDevice();
    public native int native_terminateDevice();
    public native int native_startScan(int startKHz);
    public native int native_stopScan();
    public native ChannelList[] native_getServiceList(int channel, int serviceId);
    public native ProgramList[] native_getEventList(int channel, int serviceId);
    public native int native_startGetParentalRating(int channel, int serviceId);
    public native int native_stopGetParentalRating();
    public native int native_startService(int channel, int serviceId, int originalNetworkId);
    public native int native_stopService();
    public native int native_startCaption(int index);
    public native int native_stopCaption();
    public native int native_changeAudioLanguage(int index);
    public native int native_getSignalQuality();
    public native int native_getSignalQualityISR();
    public native SignalInfo native_getDetailSignalQuality();
    public native int native_startDsmcc(String directory);
    public native int native_stopDsmcc();
    public native int native_detectComponent(String tag);
    public native int native_startDump(String text);
    public native int native_stopDump();
    public native int native_getFrameBuffer(String path);
    public native int native_isStartedPlayback();
    public native int native_DeleteFile(String name);
    public native int native_DeleteAllFiles();
    public native int native_setRecordedTitle(String title);
    public native String native_getProgramID(int kind);
    public native String[] native_getFileList();
    public native long native_epgGetEventStartTime(String ref);
    public native long native_epgGetEventDuration(String ref);
    public native int native_getProgramRelativeTime();
    public native int native_notifyPAVIXState(int state);

    // Called by the engine (exact names and signatures matter).
    private void channelStartedCallback(int channel, int result) { listener.channelStarted(channel, result); }
    private void scanProgressCallback(int frequency, int found) { listener.scanProgress(frequency, found); }
    private void updateServiceListCallback(int channel, int networkId, int transportStreamId, int serviceId) {
        listener.updateServiceList(channel, networkId, transportStreamId, serviceId);
    }
    private void streamChangedCallback() { listener.streamChanged(); }
    private void availableAudioLanguageCountCallback(int count) { listener.availableAudioLanguageCount(count); }
    private void epgUpdateCallback(int state) { listener.epgUpdate(state); }
    private void parentalRatingCallback(int value) { listener.parentalRating(value); }
    private void onDsmccCallback(int version, String path) { listener.dsmcc(version, path); }
    private void onDsmccProgressCallback(int percent) { listener.dsmccProgress(percent); }
    private void dsmccFileCompleteCallback(int value, String path) { listener.dsmccFileComplete(value, path); }
    private void dsmccBMLEventMessageCallback(int a, int b, int c, int d, String text1, String text2) {
        listener.dsmccBMLEventMessage(a, b, c, d, text1, text2);
    }
    private void dsmccDataEventChangedCallback(int a, int b, int c) { listener.dsmccDataEventChanged(a, b, c); }
    private void dsmccAffiliationIDCallback(int count, int[] ids) { listener.dsmccAffiliationID(count, ids); }
    private void dsmccFilesInfoCallback(int tag, int count, int[] ids) { listener.dsmccFilesInfo(tag, count, ids); }
    private void onTotReceivedCallback(int year, int month, int day, int hour, int minute, int second) {
        listener.totReceived(year, month, day, hour, minute, second);
    }
    private void onEwsReceivedCallback(int kind, int[] codes, int count) { listener.ewsReceived(kind, codes, count); }
    private void onFrameBufferReceived(byte[] data, int length) {}
    private void dsmccAuxiliaryInfoFuncCallback(int command, String text, int a, int b, int c) {
        listener.dsmccAuxiliaryInfo(command, text, a, b, c);
    }
    private void deviceInitCallback(int result) { listener.deviceInit(result); }
}
