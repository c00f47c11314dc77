package com.kiv.mtv.isdbt;

/** One service of the engine's list; filled by the natives without a constructor. */
public class ChannelList {
    public String serviceName;
    public int networkID, transportStreamID, serviceID, channelNumber, remoteControlKeyId, atvStandard;

    @Override
    public String toString() {
        return String.format("channel %d service 0x%04x network 0x%04x ts 0x%04x key %d \"%s\" atv %d", channelNumber,
                serviceID, networkID, transportStreamID, remoteControlKeyId, serviceName, atvStandard);
    }
}
