package com.kiv.mtv.isdbt;

/** One event of the programme guide; filled by the natives without a constructor. */
public class ProgramList {
    public int parentalRating;
    public String eventName, eventDescription;
    public int networkID, transportStreamID, serviceID, eventID, channelNumber;
    public int startTimeYear, startTimeMonth, startTimeDay, startTimeHour, startTimeMinute, startTimeSecond;
    public int durationYear, durationMonth, durationDay, durationHour, durationMinute, durationSecond;

    @Override
    public String toString() {
        return String.format("event 0x%04x %04d-%02d-%02d %02d:%02d:%02d +%02d:%02d:%02d rating %d \"%s\" \"%s\"", eventID,
                startTimeYear, startTimeMonth, startTimeDay, startTimeHour, startTimeMinute, startTimeSecond,
                durationHour, durationMinute, durationSecond, parentalRating, eventName, eventDescription);
    }
}
