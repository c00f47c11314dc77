-- Data profiles of the settings database's carriers table, for the APN command's tests and host runs.
CREATE TABLE carriers (
    _id INTEGER PRIMARY KEY,
    name TEXT,
    numeric TEXT,
    mvno_match_data TEXT DEFAULT '',
    apn TEXT,
    profile_id INTEGER,
    protocol TEXT,
    bearer INTEGER,
    carrier_enabled INTEGER,
    inactivetimer INTEGER
);
INSERT INTO carriers VALUES (1, 'Kiv Internet', '310410', '', 'internet.kiv', 0, 'IPv4', 14, 1, 0);
INSERT INTO carriers VALUES (2, 'Kiv LTE', '310410', '', 'lte.kiv', 2, 'IPv4v6', 14, 1, 30);
INSERT INTO carriers VALUES (3, 'Kiv IMS', '310410', '', 'ims', 3, 'IPv6', 13, 1, 0);
INSERT INTO carriers VALUES (4, 'Kiv Admin', '310410', '', 'admin.kiv', 4, 'IPv4', 16, 0, 60);
INSERT INTO carriers VALUES (5, 'Kiv Mobile MVNO', '310410', 'mvno1', 'mvno.kiv', 2, 'IPv4', 14, 1, 120);
INSERT INTO carriers VALUES (6, 'Tansy Net', '440010', '', 'tansy.jp', 2, 'IPv4', 14, 1, 0);
