<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>DataMover</name>
    <message>
        <source>Unable to remove %1 completely.</source>
        <translation>%1 konnte nicht vollständig entfernt werden.</translation>
    </message>
    <message>
        <source>Unable to create directory %1.</source>
        <translation>Das Verzeichnis %1 konnte nicht angelegt werden.</translation>
    </message>
    <message>
        <source>The directory %1 lies inside the game data directory %2.</source>
        <translation>Das Verzeichnis %1 liegt im Verzeichnis der Spieldaten %2.</translation>
    </message>
    <message>
        <source>Unable to read %1.</source>
        <translation>%1 konnte nicht gelesen werden.</translation>
    </message>
    <message>
        <source>Not enough free space in %1: %2 needed, %3 available.</source>
        <translation>Nicht genug freier Speicher in %1: %2 benötigt, %3 verfügbar.</translation>
    </message>
    <message>
        <source>Unable to read %1: %2</source>
        <translation>%1 konnte nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>Unable to write %1: %2</source>
        <translation>%1 konnte nicht geschrieben werden: %2</translation>
    </message>
    <message>
        <source>Unable to write %1.</source>
        <translation>%1 konnte nicht geschrieben werden.</translation>
    </message>
    <message>
        <source>The destination exists.</source>
        <translation>Das Ziel existiert bereits.</translation>
    </message>
    <message>
        <source>Unknown error.</source>
        <translation>Unbekannter Fehler.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Velto Launcher</source>
        <translation>Velto Launcher</translation>
    </message>
    <message>
        <source>Loading ...</source>
        <translation>Wird geladen ...</translation>
    </message>
    <message>
        <source>Unable to open game configuration</source>
        <translation>Spielkonfiguration kann nicht geöffnet werden</translation>
    </message>
    <message>
        <source>Unable to open game configuration.</source>
        <translation>Die Spielkonfiguration kann nicht geöffnet werden.</translation>
    </message>
    <message>
        <source>BT session not started. Report bug to develeper.</source>
        <translation>BT-Sitzung nicht gestartet. Bitte melde den Fehler den Entwicklern.</translation>
    </message>
    <message>
        <source>Unable to check update server</source>
        <translation>Update-Server nicht erreichbar</translation>
    </message>
    <message>
        <source>Unable to check update server.

Let&apos;s imagine that our current version is known as latest one.</source>
        <translation>Der Update-Server ist nicht erreichbar.

Wir tun so, als wäre unsere aktuelle Version die neueste.</translation>
    </message>
    <message>
        <source>Unable to check update server.

Check network and try again.</source>
        <translation>Der Update-Server ist nicht erreichbar.

Prüfe die Netzwerkverbindung und versuche es erneut.</translation>
    </message>
    <message>
        <source>The game&apos;s servers cannot be reached,
trying again in %1 s: press F5 to try now</source>
        <translation>Die Server des Spiels sind nicht erreichbar,
neuer Versuch in %1 s: drücke F5, um es sofort zu versuchen</translation>
    </message>
    <message>
        <source>Play</source>
        <translation>Spielen</translation>
    </message>
    <message>
        <source>Ready, Press Play button to begin!</source>
        <translation>Bereit! Drücke auf Spielen, um zu beginnen!</translation>
    </message>
    <message>
        <source>All game files are intact</source>
        <translation>Alle Spieldateien sind intakt</translation>
    </message>
    <message>
        <source>One damaged game file was repaired</source>
        <translation>Eine beschädigte Spieldatei wurde repariert</translation>
    </message>
    <message>
        <source>%1 damaged game files were repaired</source>
        <translation>%1 beschädigte Spieldateien wurden repariert</translation>
    </message>
    <message>
        <source>The game is running: close it before verifying its files</source>
        <translation>Das Spiel läuft: Beende es, bevor seine Dateien geprüft werden</translation>
    </message>
    <message>
        <source>The game is running: close it before moving its files</source>
        <translation>Das Spiel läuft: Beende es, bevor seine Dateien verschoben werden</translation>
    </message>
    <message>
        <source>Unable to syncronize game data</source>
        <translation>Spieldaten können nicht abgeglichen werden</translation>
    </message>
    <message>
        <source>Unable to syncronize game data.

Check disk space, network connection and try again.</source>
        <translation>Die Spieldaten können nicht abgeglichen werden.

Prüfe den freien Speicherplatz und die Netzwerkverbindung und versuche es erneut.</translation>
    </message>
    <message>
        <source>Game started. I&apos;ll wait while you finish, ok?</source>
        <translation>Spiel gestartet. Ich warte, bis du fertig bist, okay?</translation>
    </message>
    <message>
        <source>Failed to start game,
Please, report this problem to support</source>
        <translation>Das Spiel konnte nicht gestartet werden.
Bitte melde dieses Problem dem Support.</translation>
    </message>
    <message>
        <source>Unable to start game process.

Command:%1
Args:%2

Because: %3</source>
        <translation>Der Spielprozess konnte nicht gestartet werden.

Befehl:%1
Argumente:%2

Grund: %3</translation>
    </message>
    <message>
        <source>Error starting process</source>
        <translation>Fehler beim Starten des Prozesses</translation>
    </message>
    <message>
        <source>The road is yours again. Play on!</source>
        <translation>Die Straße gehört wieder dir. Spiel weiter!</translation>
    </message>
    <message>
        <source>Launcher is already running</source>
        <translation>Der Launcher läuft bereits</translation>
    </message>
    <message>
        <source>Launcher is already running. If it is not please restart your mac.</source>
        <translation>Der Launcher läuft bereits. Falls nicht, starte bitte deinen Mac neu.</translation>
    </message>
    <message>
        <source>Loading Game Information</source>
        <translation>Spielinformationen werden geladen</translation>
    </message>
    <message>
        <source>Debug Info</source>
        <translation>Debug-Informationen</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
    <message>
        <source>Save…</source>
        <translation>Speichern…</translation>
    </message>
    <message>
        <source>Save debug data</source>
        <translation>Debug-Daten speichern</translation>
    </message>
    <message>
        <source>Text files (*.txt)</source>
        <translation>Textdateien (*.txt)</translation>
    </message>
    <message>
        <source>Unable to save debug data</source>
        <translation>Debug-Daten können nicht gespeichert werden</translation>
    </message>
    <message>
        <source>Unable to save debug data.

%1</source>
        <translation>Die Debug-Daten können nicht gespeichert werden.

%1</translation>
    </message>
    <message>
        <source>Copying files...</source>
        <translation>Dateien werden kopiert...</translation>
    </message>
    <message>
        <source>Abort Copy</source>
        <translation>Kopieren abbrechen</translation>
    </message>
    <message>
        <source>Moving game data: stopping bt-client session</source>
        <translation>Spieldaten werden verschoben: BT-Sitzung wird beendet</translation>
    </message>
    <message>
        <source>Moving game data: relocating game files</source>
        <translation>Spieldaten werden verschoben: Spieldateien werden verlegt</translation>
    </message>
    <message>
        <source>Destination directory is not empty or writeable</source>
        <translation>Zielverzeichnis ist nicht leer oder nicht beschreibbar</translation>
    </message>
    <message>
        <source>Destination directory is not empty or writeable. Can not prepare it for data relocation.</source>
        <translation>Das Zielverzeichnis ist nicht leer oder nicht beschreibbar. Es kann nicht für das Verschieben der Daten vorbereitet werden.</translation>
    </message>
    <message>
        <source>Unable to move game data</source>
        <translation>Spieldaten können nicht verschoben werden</translation>
    </message>
    <message>
        <source>Unable to move game data.

%1

The game stays in %2.</source>
        <translation>Die Spieldaten können nicht verschoben werden.

%1

Das Spiel bleibt in %2.</translation>
    </message>
    <message>
        <source>Moving game data: starting bt-client session</source>
        <translation>Spieldaten werden verschoben: BT-Sitzung wird gestartet</translation>
    </message>
    <message>
        <source>Moving game data: resuming game syncronization</source>
        <translation>Spieldaten werden verschoben: Abgleich der Spieldaten wird fortgesetzt</translation>
    </message>
    <message>
        <source>Moving game data: done</source>
        <translation>Spieldaten werden verschoben: fertig</translation>
    </message>
    <message>
        <source>Game update could not be verified</source>
        <translation>Das Spielupdate konnte nicht überprüft werden</translation>
    </message>
    <message>
        <source>Unable to verify game update</source>
        <translation>Spielupdate kann nicht überprüft werden</translation>
    </message>
    <message>
        <source>Unable to verify game update.

The game files offered are not a release of the game&apos;s publisher. Try again later.</source>
        <translation>Das Spielupdate kann nicht überprüft werden.

Die angebotenen Spieldateien sind keine Veröffentlichung des Herausgebers des Spiels. Versuche es später erneut.</translation>
    </message>
    <message>
        <source>The key %1 is missing.</source>
        <translation>Der Schlüssel %1 fehlt.</translation>
    </message>
    <message>
        <source>The key %1 must be a name without &quot;/&quot; or &quot;..&quot;.</source>
        <translation>Der Schlüssel %1 muss ein Name ohne &quot;/&quot; oder &quot;..&quot; sein.</translation>
    </message>
    <message>
        <source>The key %1 must name a file inside the game data directory.</source>
        <translation>Der Schlüssel %1 muss eine Datei im Spieldatenordner nennen.</translation>
    </message>
    <message>
        <source>Invalid game configuration</source>
        <translation>Ungültige Spielkonfiguration</translation>
    </message>
    <message>
        <source>Invalid game configuration.

%1</source>
        <translation>Die Spielkonfiguration ist ungültig.

%1</translation>
    </message>
    <message>
        <source>Unable to open user settings</source>
        <translation>Benutzereinstellungen können nicht geöffnet werden</translation>
    </message>
    <message>
        <source>Unable to open user settings.

%1: %2</source>
        <translation>Die Benutzereinstellungen können nicht geöffnet werden.

%1: %2</translation>
    </message>
    <message>
        <source>Unable to move game data.

%1 holds more than the game, so nothing in it is moved.

The game will be downloaded into %2.</source>
        <translation>Spieldaten können nicht verschoben werden.

%1 enthält mehr als das Spiel, daher wird nichts daraus verschoben.

Das Spiel wird nach %2 heruntergeladen.</translation>
    </message>
    <message>
        <source>Unable to rename %1 to %2: %3</source>
        <translation>%1 kann nicht in %2 umbenannt werden: %3</translation>
    </message>
    <message>
        <source>Update found: %1 to download</source>
        <translation>Update gefunden: %1 zum Herunterladen</translation>
    </message>
    <message>
        <source>Launcher is already running. If it is not please restart your computer.</source>
        <translation>Der Launcher läuft bereits. Falls nicht, starte bitte deinen Computer neu.</translation>
    </message>
</context>
<context>
    <name>PatchApply</name>
    <message>
        <source>Updating: applying patch</source>
        <translation>Aktualisierung: Patch wird angewendet</translation>
    </message>
    <message>
        <source>Updating: applying patch (%1%)</source>
        <translation>Aktualisierung: Patch wird angewendet (%1 %)</translation>
    </message>
</context>
<context>
    <name>SettingsDialog</name>
    <message>
        <source>Launcher Settings</source>
        <translation>Launcher-Einstellungen</translation>
    </message>
    <message>
        <source>General</source>
        <translation>Allgemein</translation>
    </message>
    <message>
        <source>Seed game:</source>
        <translation>Spiel weiterverteilen:</translation>
    </message>
    <message>
        <source>Game directory:</source>
        <translation>Spielverzeichnis:</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>&lt;p&gt;&lt;span style=&quot; font-family:&apos;Tahoma&apos;,&apos;Sans Serif&apos;,&apos;Arial&apos;; font-size:small; color:#ff0000;&quot;&gt;Tarnwick respects your OS security guidelines. This program runs with user privileges and won&apos;t install into system folders. If you want to install elsewhere, you can set the &amp;quot;game directory&amp;quot; - but please be careful! Changing this setting can cause installation to fail without warning.&lt;/span&gt;&lt;/p&gt;</source>
        <translation>&lt;p&gt;&lt;span style=&quot; font-family:&apos;Tahoma&apos;,&apos;Sans Serif&apos;,&apos;Arial&apos;; font-size:small; color:#ff0000;&quot;&gt;Tarnwick respektiert die Sicherheitsrichtlinien deines Betriebssystems. Dieses Programm läuft mit Benutzerrechten und installiert nichts in Systemordner. Wenn du woanders installieren möchtest, kannst du das &amp;quot;Spielverzeichnis&amp;quot; festlegen - aber sei bitte vorsichtig! Eine Änderung dieser Einstellung kann die Installation ohne Warnung scheitern lassen.&lt;/span&gt;&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Netzwerk</translation>
    </message>
    <message>
        <source>Download limit:</source>
        <translation>Download-Grenze:</translation>
    </message>
    <message>
        <source> KiB/s</source>
        <translation> KiB/s</translation>
    </message>
    <message>
        <source>Upload limit:</source>
        <translation>Upload-Grenze:</translation>
    </message>
    <message>
        <source>Max connections:</source>
        <translation>Max. Verbindungen:</translation>
    </message>
    <message>
        <source>Enable µTP:</source>
        <translation>µTP aktivieren:</translation>
    </message>
    <message>
        <source>Generate DEBUG data for support team.</source>
        <translation>DEBUG-Daten für das Support-Team erzeugen.</translation>
    </message>
    <message>
        <source>Problems or Questions? Email us at</source>
        <translation>Probleme oder Fragen? Schreib uns an</translation>
    </message>
    <message>
        <source>Or visit our forums at:</source>
        <translation>Oder besuche unser Forum:</translation>
    </message>
    <message>
        <source>Choose path to store game</source>
        <translation>Speicherort für das Spiel wählen</translation>
    </message>
    <message>
        <source>Unable to use selected directory</source>
        <translation>Gewähltes Verzeichnis nicht verwendbar</translation>
    </message>
    <message>
        <source>Unable to use selected directory

Directory is not writable, make sure that you are not using system directory.</source>
        <translation>Das gewählte Verzeichnis ist nicht verwendbar.

Das Verzeichnis ist nicht beschreibbar. Stelle sicher, dass es kein Systemverzeichnis ist.</translation>
    </message>
    <message>
        <source>Unable to use selected directory

Directory is not empty, we need empty directory to relocate game data.</source>
        <translation>Das gewählte Verzeichnis ist nicht verwendbar.

Das Verzeichnis ist nicht leer. Zum Verschieben der Spieldaten wird ein leeres Verzeichnis benötigt.</translation>
    </message>
    <message>
        <source>Verify game files</source>
        <translation>Spieldateien prüfen</translation>
    </message>
</context>
<context>
    <name>StorageRecovery</name>
    <message>
        <source>Unable to access game data, trying again: %1
%2</source>
        <translation>Kein Zugriff auf die Spieldaten, neuer Versuch folgt: %1
%2</translation>
    </message>
    <message>
        <source>Not enough free space in %1
%2 needed, %3 available</source>
        <translation>Nicht genug freier Speicher in %1
%2 benötigt, %3 verfügbar</translation>
    </message>
    <message>
        <source>Unable to write game data: %1
%2
Move anything of your own out of its way, then choose &quot;Verify game files&quot; in the settings.</source>
        <translation>Spieldaten können nicht geschrieben werden: %1
%2
Verschiebe, was dir gehört, aus dem Weg und wähle dann „Spieldateien prüfen“ in den Einstellungen.</translation>
    </message>
    <message>
        <source>Unable to write game data: %1
%2
The disk of the game directory cannot store this file: choose another game directory in the settings.</source>
        <translation>Spieldaten können nicht geschrieben werden: %1
%2
Das Laufwerk des Spielverzeichnisses kann diese Datei nicht speichern: Wähle in den Einstellungen ein anderes Spielverzeichnis.</translation>
    </message>
</context>
<context>
    <name>SwarmHealth</name>
    <message>
        <source>damaged data arrived and is fetched again, still trying</source>
        <translation>beschädigte Daten empfangen, sie werden neu geladen, weiterer Versuch</translation>
    </message>
    <message>
        <source>download sources found, but none sends data yet, still trying</source>
        <translation>Downloadquellen gefunden, aber noch keine sendet Daten, weiterer Versuch</translation>
    </message>
    <message>
        <source>no download source has the missing data yet, still trying; keep the launcher open</source>
        <translation>noch keine Downloadquelle hat die fehlenden Daten, weiterer Versuch; lass den Launcher geöffnet</translation>
    </message>
    <message>
        <source>the game&apos;s server refused the download (%1), still trying; if this lasts, contact support</source>
        <translation>der Server des Spiels hat den Download abgelehnt (%1), weiterer Versuch; wende dich an den Support, wenn das anhält</translation>
    </message>
    <message>
        <source>the game&apos;s servers cannot be reached (%1), still trying: check your internet connection</source>
        <translation>die Server des Spiels sind nicht erreichbar (%1), weiterer Versuch: prüfe deine Internetverbindung</translation>
    </message>
    <message>
        <source>no download source is online, still trying; keep the launcher open</source>
        <translation>keine Downloadquelle ist online, weiterer Versuch; lass den Launcher geöffnet</translation>
    </message>
    <message>
        <source>no download source found, still trying: check your internet connection</source>
        <translation>keine Downloadquelle gefunden, weiterer Versuch: prüfe deine Internetverbindung</translation>
    </message>
</context>
<context>
    <name>TorrentClient</name>
    <message>
        <source>Unable to start listening</source>
        <translation>Empfang kann nicht gestartet werden</translation>
    </message>
    <message>
        <source>Syncing game files</source>
        <translation>Spieldateien werden abgeglichen</translation>
    </message>
    <message>
        <source>Programming error, bt-session is not started</source>
        <translation>Programmierfehler: BT-Sitzung ist nicht gestartet</translation>
    </message>
    <message>
        <source>Game torrent is not readable</source>
        <translation>Spiel-Torrent ist nicht lesbar</translation>
    </message>
    <message>
        <source>Unable to get torrent info</source>
        <translation>Torrent-Informationen nicht lesbar</translation>
    </message>
    <message>
        <source>Unable to add torrent to queue</source>
        <translation>Torrent kann nicht in die Warteschlange aufgenommen werden</translation>
    </message>
    <message>
        <source>Syncing game: </source>
        <translation>Spiel wird abgeglichen: </translation>
    </message>
    <message>
        <source> of </source>
        <translation> von </translation>
    </message>
    <message>
        <source> speed: </source>
        <translation> Geschwindigkeit: </translation>
    </message>
    <message>
        <source>Game Syncronized</source>
        <translation>Spiel abgeglichen</translation>
    </message>
    <message>
        <source>queued</source>
        <translation>in der Warteschlange</translation>
    </message>
    <message>
        <source>checking local files</source>
        <translation>lokale Dateien werden geprüft</translation>
    </message>
    <message>
        <source>fetching meta</source>
        <translation>Metadaten werden geladen</translation>
    </message>
    <message>
        <source>downloading</source>
        <translation>wird heruntergeladen</translation>
    </message>
    <message>
        <source>finished</source>
        <translation>fertig</translation>
    </message>
    <message>
        <source>seeding</source>
        <translation>wird verteilt</translation>
    </message>
    <message>
        <source>allocating</source>
        <translation>Speicher wird reserviert</translation>
    </message>
    <message>
        <source>checking resume</source>
        <translation>Fortsetzungsdaten werden geprüft</translation>
    </message>
    <message>
        <source>, %1 left</source>
        <translation>, noch %1</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1 Min.</translation>
    </message>
    <message>
        <source>%1 h</source>
        <translation>%1 Std.</translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <translation>%1 Std. %2 Min.</translation>
    </message>
</context>
<context>
    <name>UpdateServer</name>
    <message>
        <source>Connecting to update server</source>
        <translation>Verbindung zum Update-Server</translation>
    </message>
    <message>
        <source>Error connectin to update server</source>
        <translation>Fehler bei der Verbindung zum Update-Server</translation>
    </message>
    <message>
        <source>No updates avaliable</source>
        <translation>Keine Updates verfügbar</translation>
    </message>
    <message>
        <source>Update server is insane.</source>
        <translation>Der Update-Server antwortet unverständlich.</translation>
    </message>
    <message>
        <source>Launcher need to be updated</source>
        <translation>Der Launcher muss aktualisiert werden</translation>
    </message>
    <message>
        <source>Launcher need to be updated, this version is too old.
Open update page?</source>
        <translation>Der Launcher muss aktualisiert werden, diese Version ist zu alt.
Update-Seite öffnen?</translation>
    </message>
    <message>
        <source>Update launcher and try again!</source>
        <translation>Aktualisiere den Launcher und versuche es erneut!</translation>
    </message>
    <message>
        <source>Applying update to game BT-info</source>
        <translation>Update der BT-Informationen des Spiels wird übernommen</translation>
    </message>
    <message>
        <source>Unable to write BT-info</source>
        <translation>BT-Informationen können nicht geschrieben werden</translation>
    </message>
    <message>
        <source>BT-info updated</source>
        <translation>BT-Informationen aktualisiert</translation>
    </message>
    <message>
        <source>Update could not be verified</source>
        <translation>Das Update konnte nicht überprüft werden</translation>
    </message>
    <message>
        <source>BT-info update is damaged</source>
        <translation>Die neuen BT-Informationen sind beschädigt</translation>
    </message>
</context>
</TS>
