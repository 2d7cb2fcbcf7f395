#include "command_line.h"

#include "base/text.h"
#include "store/vps_config.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace {

// Where the desktop program keeps its server.
#ifdef Q_OS_WIN
#define SAVED_IN "en su archivo cifrado"
#else
#define SAVED_IN "en el llavero del escritorio"
#endif

const QString help = QStringLiteral(R"(Uso: corvane-drop [opciones] [ARCHIVO...]

Sube archivos y una nota a la carpeta de hoy en tu servidor, como lo hace
Corvane, y lista los archivos más nuevos que hay ahí. Escribe cada nombre
final en la salida estándar, uno por línea, en cuanto ese archivo está
completo en el servidor, así que una subida que falla igual dice qué subió;
con --list, los más nuevos (nombre, tabulador, hora local). Si la salida de
errores es una terminal, muestra ahí el avance en una sola línea.

Cada nombre ocupa siempre una sola línea: los caracteres de control, el
tabulador, la barra invertida y los que cambian la dirección del texto se
escriben como secuencias de escape (\n, \t, \\, \x1b, \u202e), como lo hace
ls en una terminal, también cuando la salida no es una terminal.

Solo se suben archivos comunes: las carpetas, las tuberías con nombre, los
sockets, los dispositivos y los enlaces simbólicos que no llevan a ningún
archivo se rechazan antes de enviar nada.

Sin --host usa el servidor guardado en Corvane ()" SAVED_IN R"(),
con su contraseña, su clave si tiene una y las claves de servidor que
recuerda. Con --host usa el servidor indicado; la contraseña sale de
CORVANE_PASSWORD o, si no está definida y la entrada es una terminal, se pide
sin mostrarla; con --key o --agent solo se usa si CORVANE_PASSWORD la da.
Nunca se pasa como argumento, tampoco la frase de contraseña de una clave:
sale de CORVANE_KEY_PASSPHRASE o se pide en la terminal, sin mostrarla.

Opciones:
  --host HOST          el servidor SSH
  --port PUERTO        su puerto (22)
  --user USUARIO       el usuario (con --host, obligatorio)
  --dir CARPETA        la carpeta de subida ("Drop")
  --host-keys ARCHIVO  dónde recordar las claves de servidor (con --host): un
                       archivo JSON propio, no el known_hosts de OpenSSH; sin
                       él, solo durante esta ejecución
  --accept-host-key HUELLA
                       acepta el servidor solo con esta clave (SHA256:…, como
                       la muestra el mensaje de clave cambiada) y la recuerda
                       en lugar de la anterior una vez conectado; cualquier
                       otra se rechaza
  --key ARCHIVO        entra con esta clave privada (con --host), antes que
                       con la contraseña; también prueba las del agente SSH
  --agent              entra con las claves del agente SSH (con --host); en
                       Windows, las del agente de OpenSSH y las de Pageant
  --note TEXTO         una nota, guardada como nota_HHMMSS.txt
  --list               lista los archivos más nuevos
  -h, --help           muestra esta ayuda
  --version            muestra la versión

Entorno:
  CORVANE_PASSWORD     la contraseña, con --host
  CORVANE_KEY_PASSPHRASE
                       la frase de contraseña de la clave, si la tiene
  SSH_AUTH_SOCK        dónde atiende el agente SSH (en Windows, sin ella, la
                       tubería del agente de OpenSSH)

Estado de salida:
  0    hecho
  1    falló la conexión, la subida o el listado; el motivo está en la salida
       de errores
  2    argumentos incorrectos
  130  interrumpido con SIGINT (Ctrl+C): la subida en curso se cancela, sin
       dejar nada a medias; lo que ya se subió queda
  143  terminado con SIGTERM, igual que con SIGINT
Una segunda señal termina en el acto.
)");

CommandExit usageError(const QString &reason)
{
    return {ExitUsage, QStringLiteral("corvane-drop: %1 (corvane-drop --help muestra la ayuda)\n").arg(reason)};
}

// Qt's parser words its errors in English; the few it has are said again here.
QString parserError(const QCommandLineParser &parser)
{
    if (!parser.unknownOptionNames().isEmpty()) {
        const QString name = parser.unknownOptionNames().first();
        return QStringLiteral("opción desconocida: %1%2").arg(name.size() == 1 ? "-" : "--", name);
    }
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    if (const auto m = missing.match(parser.errorText()); m.hasMatch())
        return QStringLiteral("falta el valor de %1").arg(m.captured(1));
    if (const auto m = unexpected.match(parser.errorText()); m.hasMatch())
        return QStringLiteral("%1 no lleva valor").arg(m.captured(1));
    return parser.errorText();
}

// The name an option was given under, its old alias included.
QString givenName(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    for (const QString &name : parser.optionNames()) {
        if (option.names().contains(name))
            return name;
    }
    return option.names().first();
}

} // namespace

std::variant<DropCommand, CommandExit> parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption host(QStringLiteral("host"), {}, QStringLiteral("host"));
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("port"));
    const QCommandLineOption user(QStringLiteral("user"), {}, QStringLiteral("user"));
    const QCommandLineOption dir(QStringLiteral("dir"), {}, QStringLiteral("dir"));
    // Not OpenSSH's known_hosts: the old name, --known-hosts, still works but
    // is no longer shown.
    const QCommandLineOption hostKeys(QStringList{QStringLiteral("host-keys"), QStringLiteral("known-hosts")}, {},
                                      QStringLiteral("file"));
    const QCommandLineOption note(QStringLiteral("note"), {}, QStringLiteral("text"));
    const QCommandLineOption acceptHostKey(QStringLiteral("accept-host-key"), {}, QStringLiteral("fingerprint"));
    const QCommandLineOption list(QStringLiteral("list"));
    const QCommandLineOption key(QStringLiteral("key"), {}, QStringLiteral("file"));
    const QCommandLineOption agent(QStringLiteral("agent"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({host, port, user, dir, hostKeys, acceptHostKey, key, agent, note, list, helpOption, version});
    if (!parser.parse(arguments))
        return usageError(parserError(parser));
    if (parser.isSet(helpOption))
        return CommandExit{ExitDone, help};
    if (parser.isSet(version))
        return CommandExit{ExitDone, QStringLiteral("corvane-drop %1\n").arg(QStringLiteral(CORVANE_VERSION))};

    DropCommand command;
    command.list = parser.isSet(list);
    command.files = parser.positionalArguments();
    if (command.files.contains(QString()))
        return usageError(QStringLiteral("una ruta vacía no nombra ningún archivo"));
    if (parser.isSet(note))
        command.note = parser.value(note);
    if (parser.isSet(acceptHostKey)) {
        static const QRegularExpression form(QStringLiteral("^SHA256:[A-Za-z0-9+/]{43}$"));
        const QString fingerprint = parser.value(acceptHostKey).trimmed();
        if (!form.match(fingerprint).hasMatch())
            return usageError(QStringLiteral("huella no válida: %1 (se espera SHA256:…)").arg(fingerprint));
        command.acceptHostKey = fingerprint;
    }
    if (parser.isSet(host)) {
        command.host = parser.value(host);
        if (!parser.isSet(user))
            return usageError(QStringLiteral("--host necesita --user"));
        command.user = parser.value(user);
        command.dir = parser.isSet(dir) ? parser.value(dir) : VpsConfig::defaultRemoteDir();
        command.hostKeys = parser.value(hostKeys);
        if (parser.isSet(key) && parser.isSet(agent))
            return usageError(QStringLiteral("--key y --agent no van juntas"));
        if (parser.isSet(key)) {
            if (parser.value(key).isEmpty())
                return usageError(QStringLiteral("--key necesita un archivo"));
            command.key = LoginKeyChoice::file(parser.value(key));
        } else if (parser.isSet(agent)) {
            command.key = LoginKeyChoice::agent();
        }
        command.port = VpsConfig::defaultPort;
        if (parser.isSet(port)) {
            const std::optional<qint64> value = text::readInteger(parser.value(port));
            if (!value || !VpsConfig::isValidPort(*value))
                return usageError(QStringLiteral("puerto no válido: %1").arg(parser.value(port)));
            command.port = *value;
        }
    } else {
        for (const QCommandLineOption *o : {&port, &user, &dir, &hostKeys, &key, &agent}) {
            if (parser.isSet(*o))
                return usageError(QStringLiteral("--%1 va con --host").arg(givenName(parser, *o)));
        }
    }
    if (command.files.isEmpty() && !command.note && !command.list)
        return usageError(QStringLiteral("nada que hacer: indicá archivos, --note o --list"));
    return command;
}
